// What an agent's name and a manifest from outside may be. A name becomes a folder name (the
// agent's folder under `agents`, its workspace under `workspaces`), so one rule decides it at
// every entry point: spawn, clone, rename and update.
#pragma once

#include <filesystem>
#include <string_view>

#include "velmiros/kernel/kernel_error.hpp"

namespace velmiros::types {
struct AgentManifest;
struct KernelConfig;
}  // namespace velmiros::types

namespace velmiros::kernel {

// Not empty, not "." or "..", no "/" or "\", no NUL or other control character, valid UTF-8.
bool is_plain_folder_name(std::string_view name);

// InvalidInput "agent name cannot be a folder name: <name>" when the name fails the rule above.
KernelResult<void> validate_agent_name(std::string_view name);

// The tag prefix that only hands give their agents.
inline constexpr std::string_view kReservedHandTagPrefix = "hand:";

// A manifest that reached the daemon from a client may not claim more than the daemon would give
// it: no tag reserved for hands, and a workspace (when it names one) that resolves, symbolic
// links followed, inside the workspaces folder. Config errors, so routes answer 400.
KernelResult<void> check_client_manifest(const types::AgentManifest& manifest,
                                         const types::KernelConfig& config);

// The folder that holds the agents' workspaces.
std::filesystem::path workspaces_root(const types::KernelConfig& config);

}  // namespace velmiros::kernel
