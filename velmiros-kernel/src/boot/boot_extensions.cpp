// The vault, the integration registry and the MCP server list at boot.
#include "boot_extensions.hpp"

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"

namespace velmiros::kernel {
namespace {

// Prepares the credentials, the integration registry and the MCP server list that the kernel
// starts with. The resolver combines the vault, when it unlocks, with the `.env` file in the home
// directory, and the registry sits in a store guarded by a shared mutex. Both are then passed on
// to build the MCP object, which resolves the servers through them and keeps shared ownership. A
// vault that stays locked or integrations that fail to load are logged, and the boot goes on.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

}  // namespace

extensions::CredentialResolver open_credentials(const types::KernelConfig& config) {
  const std::filesystem::path home = config.home_dir;
  const std::filesystem::path vault_path = config.vault.path.value_or(home / "vault.enc");
  std::optional<extensions::VaultLocation> create_at;
  // Set whether or not the file exists yet; a disabled vault leaves it empty, which gives the
  // resolver no place to create one.
  if (config.vault.enabled) create_at = extensions::VaultLocation{vault_path, home / ".keyring"};
  std::optional<extensions::CredentialVault> vault;
  std::error_code ec;
  // With the `ec` overload a file system error reads as "no vault" instead of throwing out of the
  // boot.
  if (config.vault.enabled && std::filesystem::exists(vault_path, ec)) {
    extensions::CredentialVault opened(vault_path, home / ".keyring");
    if (auto unlocked = opened.unlock(); unlocked) {
      logger().info("Credential vault unlocked (" + std::to_string(opened.entry_count()) +
                    " entries)");
      // Moved only once unlocked, so the resolver gets either an open vault or none.
      vault.emplace(std::move(opened));
    } else {
      logger().warn("Credential vault exists but could not unlock: " + unlocked.error().display() +
                    " \u2014 falling back to env vars");
    }
  }
  return extensions::CredentialResolver(std::move(vault), home / ".env", std::move(create_at));
}

std::shared_ptr<IntegrationStore> load_integrations(const std::filesystem::path& home) {
  auto store = std::make_shared<IntegrationStore>(home);
  // Exclusive because both loads change the registry, and held to the end so the logged counts
  // describe one state.
  std::unique_lock lock(store->mutex);
  const std::size_t templates = store->registry.load_builtin_integrations();
  if (auto loaded = store->registry.load_installed_integrations(); !loaded) {
    logger().warn("Failed to load installed integrations: " + loaded.error().display());
  } else if (*loaded > 0) {
    // The registry reports every load under its own target; the boot reports one that found some.
    logger().info("Loaded " + std::to_string(*loaded) + " installed integration(s)");
  }
  logger().info("Extension registry: " + std::to_string(templates) + " templates available, " +
                std::to_string(store->registry.list_installed().size()) + " installed");
  return store;
}

std::shared_ptr<KernelMcp> build_kernel_mcp(const types::KernelConfig& config,
                                            std::shared_ptr<const CredentialResolver> credentials,
                                            std::shared_ptr<IntegrationStore> integrations) {
  std::vector<types::McpServerConfigEntry> integration_entries;
  {
    // The entries go into a local vector, so the lock is released before the credential lookups
    // and health registration below.
    std::shared_lock lock(integrations->mutex);
    integration_entries = integrations->registry.integration_mcp_server_entries();
  }
  // Captures its own copy of the pointer, since `credentials` is moved into the options further
  // down.
  auto lookup = [credentials](std::string_view name) { return credentials->lookup(name); };
  auto servers = effective_mcp_server_list(config.mcp_servers, integration_entries, lookup);

  auto health = std::make_shared<IntegrationHealthMonitor>(config.extensions);
  for (const auto& entry : integration_entries) health->register_integration_health(entry.name);
  if (std::ranges::any_of(servers,
                          [](const auto& e) { return e.name == "google-workspace-mcp"; })) {
    health->register_integration_health("google-workspace-mcp");
  }

  KernelMcp::Options options;
  // Owns a copy of the configured servers, so calls after `config` is gone still return the list
  // as it was at boot.
  options.configured_servers = [configured = config.mcp_servers] { return configured; };
  options.credentials = std::move(credentials);
  options.integrations = std::move(integrations);
  options.health = std::move(health);
  options.home_dir = config.home_dir;
  options.provider_key_vars = {"OPENAI_API_KEY",  "ANTHROPIC_API_KEY",  "GEMINI_API_KEY",
                               "GROQ_API_KEY",    "DEEPSEEK_API_KEY",   "OPENROUTER_API_KEY",
                               "MISTRAL_API_KEY", "TOGETHER_API_KEY",   "FIREWORKS_API_KEY",
                               "XAI_API_KEY",     "PERPLEXITY_API_KEY", "COHERE_API_KEY",
                               "GOOGLE_API_KEY",  "MARLQUIN_API_KEY"};
  // Empty and repeated names are skipped: a default model using `OPENROUTER_API_KEY` leaves the
  // list at 14 names.
  auto add_key = [&](const std::string& var) {
    if (!var.empty() &&
        std::ranges::find(options.provider_key_vars, var) == options.provider_key_vars.end()) {
      options.provider_key_vars.push_back(var);
    }
  };
  add_key(config.default_model.api_key_env);
  for (const auto& fallback : config.fallback_providers) add_key(fallback.api_key_env);
  auto mcp = std::make_shared<KernelMcp>(std::move(options));
  mcp->set_effective_servers(std::move(servers));
  return mcp;
}

}  // namespace velmiros::kernel
