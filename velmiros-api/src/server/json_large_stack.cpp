// The large-stack thread, and the JSON serializer that runs on it.
#include "velmiros/api/server/json_large_stack.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger l("velmiros_api::json_large_stack");
  return l;
}

std::atomic<bool> g_fail_spawn{false};

// One reply's work: either a value to build and encode, or a text to write.
struct Job {
  JsonBuilder build;
  TextBuilder write;
  std::string fallback;
  std::string result;
  bool panicked = false;
};

void encode(Job& job) {
  nlohmann::json value;
  {
    JsonBuilder build = std::move(job.build);
    value = build();
  }  // what the builder held (its state pointer) is released before encoding
  try {
    job.result = value.dump();
  } catch (const std::exception& e) {
    logger().warn("json-large-stack: encoding the reply value failed", {{"error", e.what()}});
    job.result = job.fallback;
  }
  // `value` is destroyed here, on the large stack.
}

void write(Job& job) {
  TextBuilder writer = std::move(job.write);
  std::optional<std::string> text = writer();
  if (!text) {
    // The writer refuses a text that is not UTF-8, as the value encoder does; the refusal is
    // told the same way.
    logger().warn("json-large-stack: encoding the reply value failed",
                  {{"error", "the reply holds text that is not valid UTF-8"}});
    job.result = job.fallback;
    return;
  }
  job.result = std::move(*text);
}

// What the large-stack thread is given: its name and its work, and whether the work threw.
struct LargeStackRun {
  std::string_view thread_name;
  std::move_only_function<void()>& work;
  bool panicked = false;
};

void* large_stack_main(void* arg) {
  auto* run = static_cast<LargeStackRun*>(arg);
  try {
    // Named by the thread itself, before its work: named from outside, the work could run first.
    pthread_setname_np(pthread_self(), std::string(run->thread_name).substr(0, 15).c_str());
    run->work();
  } catch (...) {
    run->panicked = true;
  }
  return nullptr;
}

std::string run_job(Job& job) {
  auto ran = run_on_large_stack(kLargeStackThreadName, [&job] {
    if (job.build) {
      encode(job);
    } else {
      write(job);
    }
  });
  if (!ran && ran.error().kind == LargeStackFailure::Kind::ThreadSpawn) {
    logger().warn("json-large-stack: failed to spawn serializer thread",
                  {{"error", std::strerror(ran.error().error)}});
    job.build = nullptr;
    job.write = nullptr;
    return std::string(kThreadSpawnBody);
  }
  if (!ran) {
    logger().warn("json-large-stack: serializer thread panicked");
    return std::string(kPanicBody);
  }
  return std::move(job.result);
}

}  // namespace

std::expected<void, LargeStackFailure> run_on_large_stack(std::string_view thread_name,
                                                          std::move_only_function<void()> work) {
  LargeStackRun run{thread_name, work};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kLargeStackBytes);
  pthread_t thread{};
  int rc = g_fail_spawn ? EAGAIN : pthread_create(&thread, &attr, large_stack_main, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(LargeStackFailure{LargeStackFailure::Kind::ThreadSpawn, rc});
  }
  pthread_join(thread, nullptr);
  if (run.panicked) return std::unexpected(LargeStackFailure{LargeStackFailure::Kind::Panic});
  return {};
}

void set_large_stack_spawn_failure_for_test(bool fail) {
  g_fail_spawn = fail;
}

std::string serialize_json_large_stack(JsonBuilder build,
                                       std::optional<std::string_view> encode_fallback) {
  Job job{.build = std::move(build),
          .fallback = std::string(encode_fallback.value_or(kJsonEncodeFallback))};
  return run_job(job);
}

std::string write_text_large_stack(TextBuilder write, std::string_view fallback) {
  Job job{.write = std::move(write), .fallback = std::string(fallback)};
  return run_job(job);
}

}  // namespace velmiros::api
