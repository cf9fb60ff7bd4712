// Builds, encodes and tears down a large JSON reply on a thread of its own with a 16 MiB stack,
// so deep recursion never runs on a worker's stack. Failures become short fixed bodies. Other
// deep work of a route (decoding recursive rows) runs on such a thread the same way.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::api {

inline constexpr std::size_t kLargeStackBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kLargeStackThreadName = "mq-api-json-large-stack";
inline constexpr std::string_view kJsonEncodeFallback =
    R"({"status":"error","detail":"json_encode"})";
inline constexpr std::string_view kThreadSpawnBody =
    R"({"status":"error","detail":"thread_spawn"})";
inline constexpr std::string_view kPanicBody = R"({"status":"error","detail":"panic"})";

using JsonBuilder = std::move_only_function<nlohmann::json()>;
// A reply written as text; no text (a text that is not UTF-8): the reply is the caller's
// fallback, with the encoder's warning.
using TextBuilder = std::move_only_function<std::optional<std::string>()>;

// Blocks until the dedicated thread is done; run it on the worker pool, never on an I/O thread.
std::string serialize_json_large_stack(JsonBuilder build,
                                       std::optional<std::string_view> encode_fallback = {});

// The same for a reply written as text by `write` on that thread, with the same failure bodies;
// `fallback` when it gives no text.
std::string write_text_large_stack(TextBuilder write, std::string_view fallback);

// Why a run on a large stack did not do its work, or did not finish it.
struct LargeStackFailure {
  enum class Kind { ThreadSpawn, Panic };
  Kind kind = Kind::ThreadSpawn;
  int error = 0;  // the error number of the thread's creation
};

// Runs `work` on a thread of its own with a kLargeStackBytes stack, named `thread_name` (cut to
// the 15 bytes a thread name holds) by the thread before its work, and waits for it; run it on
// the worker pool, never on an I/O thread. An exception out of `work` is a Panic.
std::expected<void, LargeStackFailure> run_on_large_stack(std::string_view thread_name,
                                                          std::move_only_function<void()> work);

// For tests: makes the creation of large-stack threads fail while on.
void set_large_stack_spawn_failure_for_test(bool fail);

}  // namespace velmiros::api
