// Which LLM driver serves an agent: its model settings completed from the default model, the
// key from the credential chain, the endpoint from the configuration or the catalog, taken from
// the driver factory's cache, with the agent's fallback models chained behind it.
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/runtime/llm/fallback_driver.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// The process map, not getenv: the daemon's environment holds no credential after boot.
std::optional<std::string> process_env(const std::string& name) {
  return base::process_env().get(name);
}

bool is_default(const std::string& v) {
  return v.empty() || v == "default";
}

}  // namespace

std::optional<std::string> AgentTable::resolve_credential(std::string_view name) const {
  std::lock_guard lock(credential_mutex_);
  if (credential_chain_) return credential_chain_(name);
  return process_env(std::string(name));
}

std::optional<std::string> AgentTable::lookup_provider_url(const std::string& provider) const {
  if (auto it = config_.provider_urls.find(provider); it != config_.provider_urls.end()) {
    return it->second;
  }
  if (!catalog_) return std::nullopt;
  std::shared_lock lock(catalog_mutex_);
  for (const auto& p : catalog_->providers) {
    if (p.id == provider && !p.base_url.empty()) return p.base_url;
  }
  return std::nullopt;
}

std::shared_ptr<const runtime::ModelCatalogEntry> AgentTable::catalog_model(
    std::string_view name) const {
  // Names come from manifests and routing, a handful per home; a table grown past this is
  // started again.
  constexpr std::size_t kMaxKeptNames = 256;
  std::shared_lock lock(catalog_mutex_);
  if (!catalog_) return nullptr;
  std::lock_guard kept_lock(kept_catalog_models_mutex_);
  if (auto kept = kept_catalog_models_.find(name); kept != kept_catalog_models_.end()) {
    return kept->second;
  }
  std::shared_ptr<const runtime::ModelCatalogEntry> entry;
  if (const auto* found = runtime::find_catalog_model(*catalog_, name)) {
    entry = std::make_shared<const runtime::ModelCatalogEntry>(*found);
  }
  if (kept_catalog_models_.size() >= kMaxKeptNames) kept_catalog_models_.clear();
  kept_catalog_models_.emplace(std::string(name), entry);
  return entry;
}

runtime::HandleResult<runtime::SharedLlmDriver> AgentTable::cached_driver(
    const runtime::DriverConfig& config) const {
  if (!drivers_) {
    return std::unexpected(
        runtime::KernelHandleError::unavailable("LLM driver factory is not running"));
  }
  auto driver = drivers_->get_or_create_driver(config);
  if (!driver) return std::unexpected(runtime::KernelHandleError::failed(driver.error().text()));
  return *driver;
}

KernelOpResult<runtime::SharedLlmDriver> AgentTable::resolve_agent_driver(
    const types::AgentManifest& manifest) const {
  // Read in place: a new default waits for the lock, held until the driver is resolved.
  std::shared_lock default_lock(default_model_mutex_);
  const types::DefaultModelConfig& d =
      default_model_override_ ? *default_model_override_ : config_.default_model;
  const auto& m = manifest.model;
  auto is_operator_url = [&](const std::string& provider, const std::optional<std::string>& url) {
    if (!url) return true;
    if (provider == d.provider && d.base_url == url) return true;
    if (provider == config_.default_model.provider && config_.default_model.base_url == url) {
      return true;
    }
    return lookup_provider_url(provider) == url;
  };

  std::optional<std::string> key;
  if (m.api_key_env) {
    key = resolve_credential(*m.api_key_env);
  } else if (m.provider == d.provider && !d.api_key_env.empty()) {
    key = resolve_credential(d.api_key_env);
  } else {
    key = resolve_credential(api_key_env_for_provider(config_, m.provider));
  }
  std::optional<std::string> base_url = m.base_url;
  if (!base_url && m.provider == d.provider && d.base_url) base_url = d.base_url;
  if (!base_url) base_url = lookup_provider_url(m.provider);

  runtime::DriverConfig request;
  request.provider = m.provider;
  request.api_key = key;
  request.base_url = base_url;
  // An address the operator wrote (config.toml's default model, [provider_urls]) is trusted,
  // also when a spawn copied it into the manifest; any other came with the manifest, through the
  // API or from another agent.
  request.base_url_trusted = is_operator_url(m.provider, base_url);
  request.model = m.model;
  request.skip_permissions = true;
  auto primary = cached_driver(request);
  runtime::SharedLlmDriver driver;
  if (primary) {
    driver = *primary;
  } else if (m.provider == d.provider && !m.api_key_env && !m.base_url && boot_driver_) {
    logger().debug("Fresh driver creation failed, falling back to boot-time default",
                   {{"provider", m.provider}, {"error", primary.error().text()}});
    driver = boot_driver_;
  } else {
    return std::unexpected(
        KernelOpError::boot("Agent LLM driver init failed: " + primary.error().text()));
  }
  if (manifest.fallback_models.empty()) return driver;

  const auto& b = config_.default_model;  // the boot configuration's, not a reload's
  std::vector<runtime::FallbackEntry> chain{{driver, ""}};
  for (const auto& f : manifest.fallback_models) {
    const std::string provider = is_default(f.provider) ? b.provider : f.provider;
    const std::string model = is_default(f.model) ? b.model : f.model;
    std::optional<std::string> fkey;
    if (f.api_key_env) {
      fkey = process_env(*f.api_key_env);
    } else if (provider == b.provider && !b.api_key_env.empty()) {
      fkey = process_env(b.api_key_env);
    } else {
      fkey = process_env(api_key_env_for_provider(config_, provider));
    }
    std::optional<std::string> furl = f.base_url;
    if (!furl && provider == b.provider && b.base_url) furl = b.base_url;
    if (!furl) furl = lookup_provider_url(provider);
    runtime::DriverConfig fallback;
    fallback.provider = provider;
    fallback.api_key = fkey;
    fallback.base_url = furl;
    fallback.base_url_trusted = is_operator_url(provider, furl);
    fallback.model = model;
    fallback.skip_permissions = true;
    auto built = cached_driver(fallback);
    if (!built) {
      logger().warn("Fallback driver '" + provider + "' failed to init: " + built.error().text());
      continue;
    }
    chain.push_back({*built, strip_provider_prefix(model, provider)});
  }
  if (chain.size() == 1) return driver;
  return runtime::SharedLlmDriver(std::make_shared<runtime::FallbackDriver>(std::move(chain)));
}

}  // namespace velmiros::kernel
