// The definition of one agent (`AgentManifest`): its 28 keys with their defaults, the reading of
// its `agent.toml` text, its TOML text as the system writes it back, and the capabilities it
// grants.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/agents/agent_schedule.hpp"
#include "velmiros/types/agents/manifest_metadata.hpp"
#include "velmiros/types/agents/manifest_settings.hpp"
#include "velmiros/types/config/exec_policy.hpp"
#include "velmiros/types/models/model_config.hpp"
#include "velmiros/types/records/heap_optional.hpp"
#include "velmiros/types/records/heap_optional_record.hpp"
#include "velmiros/types/records/record_codec.hpp"
#include "velmiros/types/tools/capability.hpp"
#include "velmiros/types/tools/tool_profile.hpp"

namespace velmiros::types {

// The member initialisers are what a manifest text gets for a key it leaves out; the blank agent
// definition, `default_agent_manifest`, differs in one key: it runs on the VESK runtime engine.
struct AgentManifest {
  std::string name = "unnamed";
  std::string version = "0.1.0";
  std::string description;
  std::string author;
  // "python:..." runs a Python agent, "wasm:..." a WebAssembly agent (refused by the kernel),
  // anything else the LLM agent loop.
  std::string module = "builtin:chat";
  ScheduleMode schedule;
  ModelConfig model;
  std::vector<FallbackModel> fallback_models;
  ResourceQuota resources;
  Priority priority = Priority::Normal;
  ManifestCapabilities capabilities;
  std::optional<ToolProfile> profile;
  std::map<std::string, ToolConfig> tools;
  // Skill names the agent may use; empty means every skill.
  std::vector<std::string> skills;
  std::vector<std::string> mcp_servers;
  // Free-form data kept with the agent; its entries carry no order.
  ManifestMetadata metadata;
  std::vector<std::string> tags;
  // Rarely set, and every registered agent holds a manifest: kept out of line.
  HeapOptional<ModelRoutingConfig> routing;
  HeapOptional<AutonomousConfig> autonomous;
  HeapOptional<std::string> pinned_model;
  std::optional<std::filesystem::path> workspace;
  bool generate_identity_files = true;
  std::optional<ExecPolicy> exec_policy;
  std::vector<std::string> tool_allowlist;
  std::vector<std::string> tool_blocklist;
  bool vesk_runtime_engine = false;
  MissionManifestConfig mission;
  TerminalManifestConfig terminal;

  bool operator==(const AgentManifest&) const = default;
};
VELMIROS_RECORD(AgentManifest, name, version, description, author, module, schedule, model,
                fallback_models, resources, priority, capabilities, profile, tools, skills,
                mcp_servers, metadata, tags, routing, autonomous, pinned_model, workspace,
                generate_identity_files, exec_policy, tool_allowlist, tool_blocklist,
                vesk_runtime_engine, mission, terminal)
VELMIROS_RECORD_CODEC(AgentManifest)

// The blank agent definition: the defaults above, running on the VESK runtime engine.
AgentManifest default_agent_manifest();

// An independent copy: nothing is shared with the source.
AgentManifest clone_agent_manifest(const AgentManifest& manifest);

// Reads the text of an `agent.toml`. Only the shape is checked (not that the name is set or that
// the model, tools, skills and servers exist). A failure carries its place and the text, so that
// `ReadError::toml_text` shows the line, the column and the line of text.
std::expected<AgentManifest, ReadError> parse_agent_manifest_toml(std::string_view text);

// Why an agent's manifest could not be written or given its file: a workspace path that is not
// UTF-8 (InvalidPath), a NaN or infinite number among its JSON values (NonFiniteNumber), another
// value TOML cannot hold and read back (NotToml), or an agent name that cannot be a folder name
// (InvalidName).
enum class ManifestFileErrorKind { InvalidPath, NonFiniteNumber, NotToml, InvalidName };

struct ManifestFileError {
  ManifestFileErrorKind kind = ManifestFileErrorKind::NotToml;
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const ManifestFileError&) const = default;
};

// The manifest as TOML text that reads back to the same manifest. `multiline_arrays` is the
// layout of the agent.toml file (arrays of two or more elements one element a line); without it
// the compact layout of the API. Fails on a null in `metadata` or in a tool's `params`
// ("unsupported unit type"), on a workspace path that is not UTF-8 ("path contains invalid UTF-8
// characters"), and on any other value TOML cannot hold and read back.
std::expected<std::string, ManifestFileError> write_agent_manifest_toml(
    const AgentManifest& manifest, bool multiline_arrays);

// The capabilities the manifest grants. Its own `capabilities` table, unless it names a profile
// and grants no tools of its own: then the profile's implied table, in which each non-empty list
// of its own table replaces the implied one and each of its flags that is set sets the implied
// one.
std::vector<Capability> manifest_to_capabilities(const AgentManifest& manifest);

// The `agent.toml` of an agent under the home directory, `agents/<name>/agent.toml`. The name
// becomes a folder name, so one that is empty, "." or "..", or that holds a path separator, NUL
// or another control character is refused.
std::expected<std::filesystem::path, ManifestFileError> agent_manifest_file(
    const std::filesystem::path& home, std::string_view agent_name);

}  // namespace velmiros::types
