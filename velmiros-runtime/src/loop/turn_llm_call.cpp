// One model call of a turn: bounded attempts, rate-limit retries, and the free-tier and model
// fallbacks.
#include "velmiros/runtime/loop/turn_llm_call.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "velmiros/base/concurrency/alarm.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/runtime/hardening/model_fallbacks.hpp"
#include "velmiros/runtime/llm/llm_error_classification.hpp"

namespace velmiros::runtime {
namespace {

const base::Logger& loop_log() {
  static const base::Logger logger("velmiros_runtime::agent_loop");
  return logger;
}

// Retries come on top of the first attempt, so the primary model is asked at most four times.
constexpr std::uint32_t kRetries = 3;

// Whole seconds for the timeout message, rounded down: 1500 ms gives 1, and a negative limit gives
// 0.
std::uint64_t seconds_of(std::chrono::milliseconds limit) {
  const auto count = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// The wait before attempt + 1: 1, 2, 4 seconds, or the provider's longer hint, never more than
// the cap (a hint of hours must not stall the turn).
std::chrono::milliseconds retry_wait(std::uint32_t attempt, std::uint64_t retry_after_ms,
                                     std::chrono::milliseconds cap) {
  // The caller leaves its loop before asking for a wait after the last attempt, so the shift is at
  // most 2. On attempt 1 with a hint of 10000 ms and a cap of 5000 ms, the wait is 5000 ms.
  const std::uint64_t base_ms = 1000ull << attempt;
  const std::uint64_t wanted = std::max(base_ms, retry_after_ms);
  // A negative cap is raised to 0 before the conversion; as an unsigned number it would become
  // huge and lift the limit.
  const auto cap_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(cap.count(), 0));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wanted, cap_ms)));
}

std::string_view category_name(LlmErrorCategory category) {
  switch (category) {
    case LlmErrorCategory::RateLimit:
      return "RateLimit";
    case LlmErrorCategory::Overloaded:
      return "Overloaded";
    case LlmErrorCategory::Timeout:
      return "Timeout";
    case LlmErrorCategory::Billing:
      return "Billing";
    case LlmErrorCategory::Auth:
      return "Auth";
    case LlmErrorCategory::ContextOverflow:
      return "ContextOverflow";
    case LlmErrorCategory::Format:
      return "Format";
    case LlmErrorCategory::ModelNotFound:
      return "ModelNotFound";
  }
  return "Format";
}

// Takes what a refused attempt or a wait after it took from the turn's retry time.
void spend_retry_time(const TurnLlmCall& call, std::chrono::steady_clock::duration spent) {
  // A null pointer means that the turn sets no limit on its retry time.
  if (call.retry_time_left == nullptr) return;
  // The balance is the caller's own variable, so calls given the same pointer draw on one budget.
  // It stops at 0 and never goes negative.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent);
  *call.retry_time_left = std::max(*call.retry_time_left - ms, std::chrono::milliseconds(0));
}

// The true flag marks the failure as a stop; the other failures built here leave it at its
// default.
std::optional<LlmCallFailure> stopped_failure(const std::stop_token& stop) {
  if (!stop.stop_requested()) return std::nullopt;
  return LlmCallFailure{"the turn was stopped during the model call", true};
}

std::expected<LlmCallOutcome, LlmCallFailure> try_fallback_models(
    const TurnLlmCall& call, const CompletionRequest& request,
    const ClassifiedLlmError& primary_error);

// Only the Format category adds the raw provider text to the cleaned message.
std::string final_error_text(const ClassifiedLlmError& classified) {
  if (classified.category == LlmErrorCategory::Format) {
    return classified.sanitized_message + " — raw: " + classified.raw_message;
  }
  return classified.sanitized_message;
}

// Asks the fallback models in list order and returns the first answer. Each gets one bounded
// attempt with no retry or wait, whatever its error. When none answers, the caller sees the
// primary model's error, and the fallbacks' own errors appear only in the log.
std::expected<LlmCallOutcome, LlmCallFailure> try_fallback_models(
    const TurnLlmCall& call, const CompletionRequest& request,
    const ClassifiedLlmError& primary_error) {
  for (std::size_t index = 0; index < call.fallback_models.size(); ++index) {
    if (auto stopped = stopped_failure(call.stop)) return std::unexpected(*stopped);
    const auto& entry = call.fallback_models[index];
    // A manifest may come from anywhere: its endpoint is not trusted with keys from the
    // environment, and its api_key_env is read only when it names a provider key variable.
    DriverConfig config = fallback_model_driver_config(entry, false, call.env);
    auto driver = create_fallback_model_driver(call.kernel, std::move(config));
    if (!driver) {
      loop_log().warn(call.streaming ? "Failed to create fallback stream driver, skipping"
                                     : "Failed to create fallback driver, skipping",
                      {{"fallback_index", index},
                       {"provider", entry.provider},
                       {"model", entry.model},
                       {"error", driver.error().text()}});
      continue;
    }
    // Each entry works on its own copy, so the original request stays unchanged for the next one;
    // only the model name differs.
    CompletionRequest copy = request;
    copy.model = entry.model;
    loop_log().warn(
        call.streaming ? "Trying fallback model (stream)" : "Trying fallback model",
        {{"fallback_index", index}, {"provider", entry.provider}, {"model", entry.model}});
    auto answer =
        bounded_attempt(call.attempt, **driver, std::move(copy), call.stop, call.attempt_limit);
    if (answer) {
      loop_log().info(
          call.streaming ? "Fallback model succeeded (stream)" : "Fallback model succeeded",
          {{"fallback_index", index}, {"provider", entry.provider}, {"model", entry.model}});
      return LlmCallOutcome{
          std::move(*answer),
          fmt::format("Fallback {}/{} (primary model not found)", entry.provider, entry.model),
          entry.provider, entry.model};
    }
    loop_log().warn(call.streaming ? "Fallback model failed (stream)" : "Fallback model failed",
                    {{"fallback_index", index},
                     {"provider", entry.provider},
                     {"model", entry.model},
                     {"error", answer.error().text()}});
  }
  // A stop during the last fallback must be reported as a stop, not as the primary model's error.
  if (auto stopped = stopped_failure(call.stop)) return std::unexpected(*stopped);
  return std::unexpected(LlmCallFailure{final_error_text(primary_error)});
}

}  // namespace

// The stop token is not an argument here; bounded_attempt puts it in force around the call through
// ScopedDriverStop.
ModelAttempt complete_attempt() {
  return [](const LlmDriver& driver, const CompletionRequest& request) {
    return driver.complete(request);
  };
}

// Returns true only when the whole wait has passed without a stop. Nothing notifies the condition
// variable: the stop token itself wakes it, and the constant false predicate keeps spurious
// wakeups from ending the wait early. wait_for therefore returns false for both timeout and stop,
// and the last check tells them apart.
bool sleep_unless_stopped(std::chrono::milliseconds wait, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

// Joins the turn's stop and the time limit into one stop signal for the driver. The attempt runs
// on the calling thread, so this returns only after the driver has returned, even when the limit
// has passed.
std::expected<CompletionResponse, LlmError> bounded_attempt(const ModelAttempt& attempt,
                                                            const LlmDriver& driver,
                                                            const CompletionRequest& request,
                                                            std::stop_token stop,
                                                            std::chrono::milliseconds limit) {
  // A separate source lets the time limit end this one call without stopping the whole turn.
  std::stop_source call_stop;
  // If the turn is already stopped, the callback runs at once, inside this constructor. It is
  // declared after call_stop so that it is destroyed first and never refers to a dead object.
  std::stop_callback follow_turn(stop, [&call_stop] { call_stop.request_stop(); });
  // Atomic because the alarm must fire on another thread while this one is busy in the attempt.
  std::atomic<bool> expired = false;
  std::expected<CompletionResponse, LlmError> answer;
  {
    // The alarm ends the call through the same stop as the turn; it is cancelled (or waited
    // for, when it is firing) as soon as the call returns.
    base::Alarm timer(base::deadline_after(limit), [&call_stop, &expired] {
      expired = true;
      call_stop.request_stop();
    });
    ScopedDriverStop scope(call_stop.get_token());
    answer = attempt(driver, request);
  }
  // An alarm that fired overrides the result, even an answer that came in at the same moment. If
  // the turn was stopped too, the driver's result goes back unchanged and the caller makes its own
  // stop check. A limit of 90000 ms reads "after 90s".
  if (expired && !stop.stop_requested()) {
    return std::unexpected(
        LlmError::http(fmt::format("LLM call timed out after {}s", seconds_of(limit))));
  }
  return answer;
}

namespace {

// Rate limits and overloads stay in the loop and are retried; leaving it by break leads to the
// free-tier fallback. Any other error ends the loop by a return, either with the failure or
// through the fallback models when the primary model was not found.
std::expected<LlmCallOutcome, LlmCallFailure> call_with_retry(const TurnLlmCall& call,
                                                              const CompletionRequest& request) {
  bool last_overloaded = false;
  std::uint32_t retries = 0;
  for (std::uint32_t attempt = 0; attempt <= kRetries; ++attempt) {
    if (auto stopped = stopped_failure(call.stop)) return std::unexpected(*stopped);
    const auto attempt_started = std::chrono::steady_clock::now();
    auto answer =
        bounded_attempt(call.attempt, *call.driver, request, call.stop, call.attempt_limit);
    // An answer that has arrived is kept even if a stop was requested meanwhile, since the stop is
    // checked only after this line.
    if (answer) return LlmCallOutcome{std::move(*answer)};
    // A stopped call usually comes back as an error; this check keeps it from being retried or
    // classified as a model failure.
    if (auto stopped = stopped_failure(call.stop)) return std::unexpected(*stopped);
    const LlmError& error = answer.error();
    if (error.is_rate_limited_or_overloaded()) {
      last_overloaded = error.kind == LlmError::Kind::Overloaded;
      // The refused attempt is charged before the wait is weighed. With 5000 ms left and an
      // attempt of 1200 ms, 3800 ms remain, so a 4000 ms wait is not started.
      spend_retry_time(call, std::chrono::steady_clock::now() - attempt_started);
      if (attempt == kRetries) break;
      const auto wait = retry_wait(attempt, error.retry_after_ms, call.max_retry_wait);
      // A wait that would use up exactly the remaining time is refused too, and the call moves on
      // to the free tier without sleeping.
      if (call.retry_time_left != nullptr && wait >= *call.retry_time_left) {
        loop_log().warn("The turn's retry time is used up",
                        {{"attempt", attempt},
                         {"delay_ms", static_cast<std::int64_t>(wait.count())},
                         {"left_ms", static_cast<std::int64_t>(call.retry_time_left->count())}});
        break;
      }
      loop_log().warn(
          last_overloaded ? (call.streaming ? "Model overloaded (stream), retrying after delay"
                                            : "Model overloaded, retrying after delay")
                          : (call.streaming ? "Rate limited (stream), retrying after delay"
                                            : "Rate limited, retrying after delay"),
          {{"attempt", attempt}, {"delay_ms", static_cast<std::int64_t>(wait.count())}});
      const auto sleep_started = std::chrono::steady_clock::now();
      if (!sleep_unless_stopped(wait, call.stop)) {
        // The sleep returns false only after a stop request, which cannot be withdrawn, so the
        // optional is sure to hold a value here.
        return std::unexpected(*stopped_failure(call.stop));
      }
      // Charges the time really slept, which can be longer than the planned wait.
      spend_retry_time(call, std::chrono::steady_clock::now() - sleep_started);
      // Counts finished waits, so the final message can name fewer than kRetries when the turn's
      // retry time ran out first.
      ++retries;
      continue;
    }
    std::optional<std::uint16_t> status;
    // A status of 0 counts as absent, and the classifier then has only the error text to go by.
    if (error.kind == LlmError::Kind::Api && error.status != 0) status = error.status;
    auto classified = classify_llm_error(error.text(), status);
    loop_log().warn(
        fmt::format("{}{}",
                    call.streaming ? "LLM stream error classified: " : "LLM error classified: ",
                    classified.sanitized_message),
        {{"category", category_name(classified.category)},
         {"retryable", classified.retryable},
         {"raw", classified.raw_message}});
    // Fallback models are tried for this category alone; with an empty list, the classified error
    // is returned like any other.
    if (classified.category == LlmErrorCategory::ModelNotFound && !call.fallback_models.empty()) {
      loop_log().warn(fmt::format("Primary model not found{}, trying {} fallback model(s)",
                                  call.streaming ? " (stream)" : "", call.fallback_models.size()));
      return try_fallback_models(call, request, classified);
    }
    return std::unexpected(LlmCallFailure{final_error_text(classified)});
  }
  {
    // A free_tier_fallback set in the call replaces the built-in one entirely.
    auto free =
        call.free_tier_fallback
            ? call.free_tier_fallback(request)
            : openrouter_free_fallback(
                  request, {.make_driver =
                                [&call](DriverConfig config) {
                                  return create_fallback_model_driver(call.kernel,
                                                                      std::move(config));
                                },
                            .attempt =
                                [&call](const LlmDriver& driver, const CompletionRequest& copy) {
                                  // Free-tier attempts obey the same stop and per-attempt limit as
                                  // the primary model, but their time is not taken from the turn's
                                  // retry time. Both lambdas refer to call, so they must not
                                  // outlive it.
                                  return bounded_attempt(call.attempt, driver, copy, call.stop,
                                                         call.attempt_limit);
                                },
                            .env = call.env,
                            .streaming = call.streaming});
    if (free) {
      return LlmCallOutcome{std::move(free->first),
                            "OpenRouter free-tier model (primary rate limited or overloaded)",
                            "openrouter", std::move(free->second)};
    }
  }
  if (auto stopped = stopped_failure(call.stop)) return std::unexpected(*stopped);
  // The wording follows the last refusal: two rate limits followed by an overload are reported as
  // overloaded.
  return std::unexpected(
      LlmCallFailure{last_overloaded ? fmt::format("Model overloaded after {} retries", retries)
                                     : fmt::format("Rate limited after {} retries", retries)});
}

}  // namespace

std::expected<LlmCallOutcome, LlmCallFailure> complete_with_retry_and_fallback(
    const TurnLlmCall& call, const CompletionRequest& request) {
  return call_with_retry(call, request);
}

// Runs the same code as the non-streaming entry. The caller must supply a streaming call.attempt;
// call.streaming only changes log texts and is passed on to the free-tier fallback.
std::expected<LlmCallOutcome, LlmCallFailure> stream_with_retry_and_fallback(
    const TurnLlmCall& call, const CompletionRequest& request) {
  return call_with_retry(call, request);
}

// Removes one prefix at most, and only when a separator follows the provider: with provider "p",
// "p/m" and "p:m" become "m", "p/p/m" becomes "p/m", and "pm" stays as it is. The comparison is
// case-sensitive.
std::string strip_provider_prefix(std::string_view model, std::string_view provider) {
  for (char separator : {'/', ':'}) {
    std::string prefix(provider);
    prefix.push_back(separator);
    if (model.starts_with(prefix)) return std::string(model.substr(prefix.size()));
  }
  return std::string(model);
}

// With a kernel, the driver comes from its cached_driver; without one, it is created directly from
// the config.
std::expected<SharedLlmDriver, LlmError> create_fallback_model_driver(
    const std::shared_ptr<KernelHandle>& kernel, DriverConfig config) {
  if (kernel) {
    auto driver = kernel->cached_driver(config);
    // Only the text of the kernel's error is carried over, so callers see it as an http error
    // whatever its cause.
    if (!driver) return std::unexpected(LlmError::http(driver.error().text()));
    return *driver;
  }
  return create_driver(config);
}

}  // namespace velmiros::runtime
