// The connection test of a provider: a one-token completion through its driver, or OpenCode
// Go's model list, with the key and address its agents would use.
#include "velmiros/api/routes/providers/provider_test.hpp"

#include <chrono>

#include "velmiros/api/routes/providers/provider_helpers.hpp"
#include "velmiros/api/routes/providers/provider_settings.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/runtime/loop/turn_llm_call.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

bool is_opencode_go_name(std::string_view name) {
  const std::string lower = text::to_ascii_lower(name);
  return lower == "opencode-go" || lower == "opencode_go";
}

// The agents of the default model's provider reach it through the endpoint and the key
// variable that model names, when it names them; the test goes where they go, not to the
// catalog's address.
void use_default_model_endpoint(const types::DefaultModelConfig& default_model,
                                const std::string& name, runtime::ProviderInfo& provider) {
  if (default_model.provider != name) return;
  if (default_model.base_url && !default_model.base_url->empty()) {
    provider.base_url = *default_model.base_url;
  }
  if (!default_model.api_key_env.empty()) provider.api_key_env = default_model.api_key_env;
}

// OpenCode Go is tested by listing its models, which also join the catalog.
ProviderTestResult list_opencode_go_models(kernel::Kernel& core,
                                           runtime::ProviderProbeCache& probes,
                                           const std::string& name,
                                           const runtime::ProviderInfo& provider,
                                           const std::string& key, Clock::time_point started) {
  auto probe =
      runtime::list_opencode_go_models(probes, runtime::ProbeEndpoint{provider.base_url, key});
  if (probe && probe->reachable && !probe->models.empty()) {
    core.agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
      if (catalog) {
        runtime::merge_discovered_models(*catalog, name, probe->models, runtime::ModelTier::Local);
      }
    });
  }
  ProviderTestResult result{.probe = ProviderTestResult::Probe::ModelsList,
                            .latency_ms = ms_since(started)};
  if (probe && probe->reachable) {
    result.ok = true;
    result.models = std::move(probe->models);
    return result;
  }
  result.error = "OpenCode Go models endpoint unreachable";
  if (probe && probe->error && !probe->error->empty()) result.error = *probe->error;
  return result;
}

// Every other provider is tested with a one-token completion through its driver.
ProviderTestResult complete_one_token(const std::string& name,
                                      const runtime::ProviderInfo& provider,
                                      const std::string& model,
                                      const std::optional<std::string>& key,
                                      Clock::time_point started) {
  runtime::DriverConfig config;
  config.provider = name;
  config.api_key = key;
  if (!provider.base_url.empty()) config.base_url = provider.base_url;
  // The catalog's address is the operator's: config.toml or the provider URL route.
  config.base_url_trusted = true;
  config.skip_permissions = true;
  auto driver = runtime::create_driver(config);
  if (!driver) {
    return {.error = "Failed to create driver: " + driver.error().text()};
  }
  runtime::CompletionRequest test;
  test.model = runtime::strip_provider_prefix(model, name);
  test.messages.push_back(types::Message{.role = types::Role::user, .content = "Hi"});
  test.max_tokens = 1;
  test.temperature = 0.0f;
  auto answer = (*driver)->complete(std::move(test));
  if (!answer) return {.error = answer.error().text()};
  return {.ok = true, .latency_ms = ms_since(started)};
}

}  // namespace

std::expected<ProviderTestResult, ProviderTestRefusal> test_provider(
    kernel::Kernel& core, runtime::ProviderProbeCache& probes, const std::string& name) {
  using Kind = ProviderTestRefusal::Kind;
  auto provider = core.agents().read_model_catalog(
      [&](const runtime::ModelCatalog* catalog) -> std::optional<runtime::ProviderInfo> {
        if (!catalog) return std::nullopt;
        const auto* found = find_catalog_provider(*catalog, name);
        return found ? std::optional(*found) : std::nullopt;
      });
  if (!provider) return std::unexpected(ProviderTestRefusal{Kind::UnknownProvider, {}});
  const std::string model = default_model_for_provider(core, name).value_or("");
  use_default_model_endpoint(core.agents().current_default_model(), name, *provider);
  // The key as every turn gets it: the vault, secrets.env, then the environment.
  std::optional<std::string> key;
  if (!provider->api_key_env.empty()) key = core.resolve_credential(provider->api_key_env);
  if (provider->key_required && !key && !provider->api_key_env.empty()) {
    return std::unexpected(ProviderTestRefusal{Kind::KeyMissing, provider->api_key_env});
  }
  const auto started = Clock::now();
  if (is_opencode_go_name(name)) {
    const std::string trimmed(key ? text::trim_white_space(*key) : std::string_view());
    if (trimmed.empty()) {
      return std::unexpected(ProviderTestRefusal{Kind::ModelsKeyMissing, provider->api_key_env});
    }
    return list_opencode_go_models(core, probes, name, *provider, trimmed, started);
  }
  return complete_one_token(name, *provider, model, key, started);
}

}  // namespace velmiros::api
