// The large-stack JSON serializer thread.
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
  job.result = text ? std::move(*text) : job.fallback;
}

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    // Named by the thread itself, before its work: named from outside, the work could run first.
    pthread_setname_np(pthread_self(), std::string(kLargeStackThreadName).substr(0, 15).c_str());
    if (job->build) {
      encode(*job);
    } else {
      write(*job);
    }
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

std::string run_on_large_stack(Job& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kLargeStackBytes);
  pthread_t thread{};
  int rc = g_fail_spawn ? EAGAIN : pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    logger().warn("json-large-stack: failed to spawn serializer thread",
                  {{"error", std::strerror(rc)}});
    job.build = nullptr;
    job.write = nullptr;
    return std::string(kThreadSpawnBody);
  }
  pthread_join(thread, nullptr);
  if (job.panicked) {
    logger().warn("json-large-stack: serializer thread panicked");
    return std::string(kPanicBody);
  }
  return std::move(job.result);
}

}  // namespace

void set_large_stack_spawn_failure_for_test(bool fail) {
  g_fail_spawn = fail;
}

std::string serialize_json_large_stack(JsonBuilder build,
                                       std::optional<std::string_view> encode_fallback) {
  Job job{.build = std::move(build),
          .fallback = std::string(encode_fallback.value_or(kJsonEncodeFallback))};
  return run_on_large_stack(job);
}

std::string write_text_large_stack(TextBuilder write, std::string_view fallback) {
  Job job{.write = std::move(write), .fallback = std::string(fallback)};
  return run_on_large_stack(job);
}

}  // namespace velmiros::api
