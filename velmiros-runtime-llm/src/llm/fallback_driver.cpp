// The fallback driver: a request tried on each driver of a list in turn until one succeeds.
#include "velmiros/runtime/llm/fallback_driver.hpp"

#include <optional>

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::drivers::fallback");
  return instance;
}

}  // namespace

template <class Call>
std::expected<CompletionResponse, LlmError> FallbackDriver::try_in_turn(
    const CompletionRequest& request, bool streaming, Call&& call) const {
  std::optional<LlmError> last_error;
  for (std::size_t index = 0; index < drivers_.size(); ++index) {
    const FallbackEntry& entry = drivers_[index];
    // Only an entry with a model of its own needs a copy of the request.
    std::optional<CompletionRequest> renamed;
    if (!entry.model.empty()) {
      renamed.emplace(request);
      renamed->model = entry.model;
    }
    auto response = call(*entry.driver, renamed ? *renamed : request);
    if (response) return response;

    const std::string_view message =
        response.error().is_rate_limited_or_overloaded()
            ? (streaming ? "Driver rate-limited/overloaded (stream), trying next fallback"
                         : "Driver rate-limited/overloaded, trying next fallback")
            : (streaming ? "Fallback driver (stream) failed, trying next"
                         : "Fallback driver failed, trying next");
    logger().warn(
        message,
        {{"driver_index", index}, {"model", entry.model}, {"error", response.error().text()}});
    last_error = std::move(response.error());
  }
  if (!last_error) return std::unexpected(LlmError::api(0, std::string(kNoDriversMessage)));
  return std::unexpected(std::move(*last_error));
}

std::expected<CompletionResponse, LlmError> FallbackDriver::complete(
    const CompletionRequest& request) const {
  return try_in_turn(request, false, [](const LlmDriver& driver, const CompletionRequest& attempt) {
    return driver.complete(attempt);
  });
}

std::expected<CompletionResponse, LlmError> FallbackDriver::stream(const CompletionRequest& request,
                                                                   StreamEventSender events) const {
  // `events` is held until the call ends, so the channel closes only after the last entry.
  return try_in_turn(request, true,
                     [&events](const LlmDriver& driver, const CompletionRequest& attempt) {
                       return driver.stream(attempt, events);
                     });
}

}  // namespace velmiros::runtime
