// The free-model fallback and the configuration of a manifest's fallback models.
#include "velmiros/runtime/hardening/model_fallbacks.hpp"

#include "hardening_log.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"

namespace velmiros::runtime {
std::expected<std::pair<CompletionResponse, std::string>, FallbackError> openrouter_free_fallback(
    const CompletionRequest& request, const FreeModelFallback& fallback) {
  DriverConfig config{.provider = "openrouter", .api_key = fallback.env("OPENROUTER_API_KEY")};
  auto driver = fallback.make_driver(std::move(config));
  if (!driver) {
    return std::unexpected(
        FallbackError::of(FallbackErrorKind::DriverInit,
                          "OpenRouter fallback driver init failed: " + driver.error().text()));
  }

  const char* suffix = fallback.streaming ? " (stream)" : "";
  for (std::size_t index = 0; index < kOpenRouterFreeModels.size(); ++index) {
    const std::string model(kOpenRouterFreeModels[index]);
    CompletionRequest copy = request;
    copy.model = model;
    // The conversation leaves for a model the user did not configure: always at WARN.
    hardening_log().warn(std::string("Trying OpenRouter fallback model") + suffix,
                         {{"fallback_index", index}, {"model", model}});
    auto answer = fallback.attempt(**driver, std::move(copy));
    if (answer) {
      hardening_log().info(std::string("OpenRouter fallback succeeded") + suffix,
                           {{"fallback_index", index}, {"model", model}});
      return std::pair{std::move(*answer), model};
    }
    hardening_log().warn(
        std::string("OpenRouter fallback failed") + suffix,
        {{"fallback_index", index}, {"model", model}, {"error", answer.error().text()}});
  }
  return std::unexpected(
      FallbackError::of(FallbackErrorKind::AllModelsFailed, "OpenRouter fallback models failed"));
}

DriverConfig fallback_model_driver_config(const types::FallbackModel& entry, bool base_url_trusted,
                                          const EnvLookup& env) {
  DriverConfig config{.provider = entry.provider,
                      .base_url = entry.base_url,
                      .model = entry.model,
                      .base_url_trusted = base_url_trusted};
  if (!entry.api_key_env) return config;
  if (!is_provider_key_variable(*entry.api_key_env)) {
    hardening_log().warn("Fallback model api_key_env is not a provider key variable; ignored",
                         {{"provider", entry.provider}, {"variable", *entry.api_key_env}});
    return config;
  }
  // An explicit key is sent wherever base_url points, so it is set only where a key from the
  // environment may go; elsewhere the driver gets no key of ours.
  if (environment_keys_allowed(config)) config.api_key = env(*entry.api_key_env);
  return config;
}

}  // namespace velmiros::runtime
