// Writing an agent's manifest back into its agent.toml after the API changed the agent, so the
// next boot (which merges the file into the stored agent) does not undo the change. The keys
// the API owns are replaced; every other key of the file keeps its value.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "velmiros/api/api_op_error.hpp"

namespace velmiros::kernel {
class Kernel;
struct AgentEntry;
}  // namespace velmiros::kernel
namespace velmiros::types {
struct AgentManifest;
}

namespace velmiros::api {

enum class ManifestField { priority, fallback_models, routing, profile, resources };

// A compact TOML document whose one key is the field, written by the manifest's own writer.
std::expected<std::string, ApiOpError> manifest_field_toml(const types::AgentManifest& manifest,
                                                           ManifestField field);

// Replaces the owned keys of the agent.toml at `path` with the entry's values and writes the
// file when its text changes. An unreadable file, or one that is not a TOML table, is left
// alone.
void merge_manifest_into_agent_toml(const std::filesystem::path& path,
                                    const kernel::AgentEntry& entry);

// Writes the entry's manifest to `<home>/agents/<name>/agent.toml`: the whole manifest when
// there is no file yet, then the merge. Never writes outside the agents folder; every failure
// is logged, none is returned.
void sync_agent_toml(const std::filesystem::path& home, const kernel::AgentEntry& entry);
void sync_agent_toml(const kernel::Kernel& kernel, const kernel::AgentEntry& entry);

}  // namespace velmiros::api
