// The default manifest, its copy, reading of agent.toml text and the capabilities it grants.
#include "velmiros/types/agents/agent_manifest.hpp"

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(AgentManifest)

AgentManifest default_agent_manifest() {
  AgentManifest manifest;
  manifest.model = default_model_config();
  manifest.vesk_runtime_engine = true;
  return manifest;
}

AgentManifest clone_agent_manifest(const AgentManifest& manifest) {
  // Every member is a value (texts, lists, maps, nested records), so a copy shares nothing.
  AgentManifest copy = manifest;
  copy.model = clone_model_config(manifest.model);
  copy.capabilities = clone_manifest_capabilities(manifest.capabilities);
  return copy;
}

std::expected<AgentManifest, ReadError> parse_agent_manifest_toml(std::string_view text) {
  auto document = parse_toml(text);
  if (!document) return std::unexpected(document.error());
  auto manifest = read_value<AgentManifest>(*document, kManifestReading);
  if (!manifest) {
    ReadError error = std::move(manifest.error());
    error.source = std::make_shared<const std::string>(text);
    return std::unexpected(std::move(error));
  }
  return manifest;
}

namespace {

// JSON text has no NaN or infinity, so such a number inside `metadata` or `params` would not read
// back as written.
bool holds_non_finite_number(const nlohmann::json& json) {
  if (json.is_number_float()) return !std::isfinite(json.get<double>());
  if (json.is_array() || json.is_object()) {
    for (const auto& element : json) {
      if (holds_non_finite_number(element)) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, ManifestFileError> write_agent_manifest_toml(
    const AgentManifest& manifest, bool multiline_arrays) {
  if (manifest.workspace && !text::is_valid_utf8(manifest.workspace->native())) {
    return std::unexpected(ManifestFileError{ManifestFileErrorKind::InvalidPath,
                                             "path contains invalid UTF-8 characters"});
  }
  const auto non_finite = [] {
    return std::unexpected(ManifestFileError{ManifestFileErrorKind::NonFiniteNumber,
                                             "a JSON value cannot hold a NaN or infinite number"});
  };
  for (const auto& [key, value] : manifest.metadata) {
    if (holds_non_finite_number(value)) return non_finite();
  }
  for (const auto& [name, tool] : manifest.tools) {
    for (const auto& [key, value] : tool.params) {
      if (holds_non_finite_number(value)) return non_finite();
    }
  }
  auto text = write_toml_text(write_value(manifest, kTomlWriting),
                              TomlLayout{.multiline_arrays = multiline_arrays});
  if (!text) {
    return std::unexpected(ManifestFileError{ManifestFileErrorKind::NotToml, text.error().text()});
  }
  return std::move(*text);
}

std::vector<Capability> manifest_to_capabilities(const AgentManifest& manifest) {
  const ManifestCapabilities& own = manifest.capabilities;
  if (!manifest.profile || !own.tools.empty()) return capabilities_of_table(own);
  ManifestCapabilities table = profile_implied_capabilities(*manifest.profile);
  auto replace = [](std::vector<std::string>& implied, const std::vector<std::string>& given) {
    if (!given.empty()) implied = given;
  };
  replace(table.network, own.network);
  replace(table.memory_read, own.memory_read);
  replace(table.memory_write, own.memory_write);
  replace(table.agent_message, own.agent_message);
  replace(table.shell, own.shell);
  replace(table.kvn_connect, own.kvn_connect);
  if (own.agent_spawn) table.agent_spawn = true;
  if (own.kvn_discover) table.kvn_discover = true;
  return capabilities_of_table(table);
}

std::expected<std::filesystem::path, ManifestFileError> agent_manifest_file(
    const std::filesystem::path& home, std::string_view agent_name) {
  auto refused = [](std::string message) {
    return std::unexpected(
        ManifestFileError{ManifestFileErrorKind::InvalidName, std::move(message)});
  };
  if (agent_name.empty()) return refused("agent name must not be empty");
  if (agent_name == "." || agent_name == "..") {
    return refused("agent name must not be \".\" or \"..\"");
  }
  for (char c : agent_name) {
    if (c == '/' || c == '\\') return refused("agent name must not contain a path separator");
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return refused("agent name must not contain NUL or control characters");
    }
  }
  return home / "agents" / std::filesystem::path(std::string(agent_name)) / "agent.toml";
}

}  // namespace velmiros::types
