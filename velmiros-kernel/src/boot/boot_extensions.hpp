// The boot's part of the extensions: the credential vault and resolver, the integration
// registry, and the kernel's list of managed MCP servers with their health records.
#pragma once

#include <filesystem>
#include <memory>

#include "velmiros/extensions/credentials.hpp"
#include "velmiros/kernel/mcp/kernel_mcp.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {

// Unlocks `vault.enc` when it exists (a failure is logged and the chain goes on without it);
// the resolver creates a vault on the first store when none exists and the vault is enabled.
extensions::CredentialResolver open_credentials(const types::KernelConfig& config);
// The registry with the built-in templates and integrations.toml.
std::shared_ptr<IntegrationStore> load_integrations(const std::filesystem::path& home);
// The managed servers (configured, integrations, defaults) and the health records of the
// integration servers.
std::shared_ptr<KernelMcp> build_kernel_mcp(const types::KernelConfig& config,
                                            std::shared_ptr<const CredentialResolver> credentials,
                                            std::shared_ptr<IntegrationStore> integrations);

}  // namespace velmiros::kernel
