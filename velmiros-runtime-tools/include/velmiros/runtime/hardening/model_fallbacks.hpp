// Where a turn's model call goes when its own model cannot serve it: the two free hosted models
// tried after the primary stayed rate limited or overloaded, and the driver configuration of a
// manifest's fallback model, with the key and endpoint rules that keep a manifest from pointing
// a process secret at an endpoint of its choosing.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/hardening/fallback_error.hpp"
#include "velmiros/runtime/llm/completion.hpp"
#include "velmiros/runtime/llm/driver_config.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/llm_error.hpp"
#include "velmiros/types/models/model_config.hpp"

namespace velmiros::runtime {

// Tried in this order, each once.
inline constexpr std::array<std::string_view, 2> kOpenRouterFreeModels = {
    "stepfun/step-3.5-flash:free", "meta-llama/llama-3.1-8b-instruct:free"};

struct FreeModelFallback {
  // Builds the one driver used for every free model (the turn's fallback driver source).
  std::function<std::expected<SharedLlmDriver, LlmError>(DriverConfig)> make_driver;
  // One call of one model: complete() for the plain turn, stream() into the turn's events for
  // the streaming one; the caller bounds it in time and by the turn's stop request.
  std::function<std::expected<CompletionResponse, LlmError>(const LlmDriver&,
                                                            const CompletionRequest&)>
      attempt;
  EnvLookup env = process_env();
  bool streaming = false;  // only the log texts differ
};

// The first answer of the free models and the id of the model that gave it, or the error text
// ("OpenRouter fallback driver init failed: ..." or "OpenRouter fallback models failed").
std::expected<std::pair<CompletionResponse, std::string>, FallbackError> openrouter_free_fallback(
    const CompletionRequest& request, const FreeModelFallback& fallback);

// The driver configuration of one of a manifest's fallback models. `api_key_env` is honoured
// only when it names a provider key variable, and its value goes only where keys from the
// environment may go (the provider's own endpoint, or an operator's base URL); any other name
// is ignored with a warning.
DriverConfig fallback_model_driver_config(const types::FallbackModel& entry, bool base_url_trusted,
                                          const EnvLookup& env);

}  // namespace velmiros::runtime
