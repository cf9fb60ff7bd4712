// One model call of an agent turn: every attempt bounded in time and ended by the turn's stop
// request, retries with growing waits while the provider is rate limited or overloaded, the
// free-tier fallback after the last such attempt, the agent's fallback models after a
// model-not-found error, and the classified error that ends the turn otherwise. The streaming
// turn makes its calls here too, with its own attempt.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/completion.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/llm_error.hpp"
#include "velmiros/types/models/model_config.hpp"

namespace velmiros::runtime {

// Sends one attempt to a driver: complete() for the plain turn, stream() for the streaming one.
using ModelAttempt = std::function<std::expected<CompletionResponse, LlmError>(
    const LlmDriver&, const CompletionRequest&)>;

// The plain attempt: driver.complete(request).
ModelAttempt complete_attempt();

struct TurnLlmCall {
  SharedLlmDriver driver;
  std::string provider;
  std::vector<types::FallbackModel> fallback_models;
  std::shared_ptr<KernelHandle> kernel;
  // None: the hosted free models, through `attempt`.
  FreeTierFallback free_tier_fallback;
  ModelAttempt attempt = complete_attempt();
  // Where a fallback reads its key variables.
  EnvLookup env = process_env();
  bool streaming = false;
  std::stop_token stop;
  std::chrono::milliseconds attempt_limit{std::chrono::minutes(5)};
  std::chrono::milliseconds max_retry_wait{std::chrono::seconds(30)};
  // The turn's retry time still to spend (TurnTimeLimits::retry_budget), used up by the call;
  // none: only the number of retries bounds them.
  std::chrono::milliseconds* retry_time_left = nullptr;
};

// A successful call; the fallback texts are present when a fallback served it.
struct LlmCallOutcome {
  CompletionResponse response;
  std::optional<std::string> fallback_note;
  std::optional<std::string> fallback_provider;
  std::optional<std::string> fallback_model;
};

// A failed call: the text of the turn's LlmDriver error, or a stop.
struct LlmCallFailure {
  std::string message;
  bool stopped = false;
};

// Attempts 0 to 3 of the primary, then the fallbacks. Blocks the calling thread. The plain
// turn's call and the streaming turn's (`call.streaming`, its attempt streams) share the rules.
std::expected<LlmCallOutcome, LlmCallFailure> complete_with_retry_and_fallback(
    const TurnLlmCall& call, const CompletionRequest& request);
std::expected<LlmCallOutcome, LlmCallFailure> stream_with_retry_and_fallback(
    const TurnLlmCall& call, const CompletionRequest& request);

// One attempt under a time limit and the stop request: the driver sees both through its
// ScopedDriverStop. A call that passes the limit is a Http error "LLM call timed out after {}s".
std::expected<CompletionResponse, LlmError> bounded_attempt(const ModelAttempt& attempt,
                                                            const LlmDriver& driver,
                                                            const CompletionRequest& request,
                                                            std::stop_token stop,
                                                            std::chrono::milliseconds limit);

// The model id without a leading "<provider>/" or else "<provider>:".
std::string strip_provider_prefix(std::string_view model, std::string_view provider);

// A driver for one fallback model: the kernel's when the turn has a kernel, else a new one.
std::expected<SharedLlmDriver, LlmError> create_fallback_model_driver(
    const std::shared_ptr<KernelHandle>& kernel, DriverConfig config);

// Waits `wait`, or less when `stop` is requested first; false when stopped.
bool sleep_unless_stopped(std::chrono::milliseconds wait, std::stop_token stop);

}  // namespace velmiros::runtime
