// The default manifest, its copy, reading of agent.toml text and the capabilities it grants.
#include "velmiros/types/agents/agent_manifest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

// Builds, copies, reads and writes agent manifests, and derives from them the granted capabilities
// and the path of the manifest file. Reading goes from TOML text to a document value, which is
// made lenient in place before the typed read. Writing checks the workspace path and the free JSON
// numbers first and only then produces text. Refusals come back as values in std::expected.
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
  // These two nested records are assigned again through their own clone functions, so whatever
  // those do also holds for a manifest copy.
  copy.model = clone_model_config(manifest.model);
  copy.capabilities = clone_manifest_capabilities(manifest.capabilities);
  return copy;
}

namespace {

// The lists and maps of a manifest text are lenient: a value of another kind (a single string, a
// number, a date-time, a table where a list belongs) stands for an empty one instead of failing
// the agent. The elements of an array still have to be of the list's kind.
constexpr std::array<std::string_view, 6> kLenientLists = {
    "fallback_models", "skills", "mcp_servers", "tags", "tool_allowlist", "tool_blocklist"};
constexpr std::array<std::string_view, 2> kLenientMaps = {"tools", "metadata"};
// The lists of `capabilities`, by key and by place in its positional form.
constexpr std::array<std::string_view, 7> kCapabilityLists = {
    "network", "tools", "memory_read", "memory_write", "agent_message", "shell", "kvn_connect"};
// Runs parallel to kCapabilityLists and follows the field order of ManifestCapabilities. Places 4
// and 7 are left out because agent_spawn and kvn_discover are booleans. Inserting or moving a
// field there shifts these numbers.
constexpr std::array<std::size_t, 7> kCapabilityListPlaces = {0, 1, 2, 3, 5, 6, 8};

bool names(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void empty_unless(Value& value, Value::Kind kind) {
  if (value.kind() == kind) return;
  // The assignment below replaces the whole value, positions included, so they are saved and put
  // back to keep it tied to its place in the source.
  const SourcePos begin = value.begin;
  const SourcePos end = value.end;
  // Any kind other than Array yields an empty table, so callers pass only Array or Table.
  value = kind == Value::Kind::Array ? Value(Array{}) : Value(Table{});
  value.begin = begin;
  value.end = end;
}

void lenient_capabilities(Value& capabilities) {
  if (capabilities.is_table()) {
    for (auto& [key, value] : capabilities.as_table()) {
      if (names(kCapabilityLists, key)) empty_unless(value, Value::Kind::Array);
    }
  } else if (capabilities.is_array()) {
    Array& elements = capabilities.as_array();
    for (const std::size_t place : kCapabilityListPlaces) {
      // A short positional form is not padded: with 3 elements, only places 0, 1 and 2 are looked
      // at.
      if (place < elements.size()) empty_unless(elements[place], Value::Kind::Array);
    }
  }
}

// Only keys of the top level are matched, apart from the step into `capabilities`. The key `tools`
// is a map here but a list inside `capabilities`, which is why the two levels use separate key
// tables.
void lenient_lists_and_maps(Value& document) {
  if (!document.is_table()) return;
  for (auto& [key, value] : document.as_table()) {
    if (names(kLenientLists, key)) {
      empty_unless(value, Value::Kind::Array);
    } else if (names(kLenientMaps, key)) {
      empty_unless(value, Value::Kind::Table);
    } else if (key == "capabilities") {
      lenient_capabilities(value);
    }
  }
}

}  // namespace

std::expected<AgentManifest, ReadError> parse_agent_manifest_toml(std::string_view text) {
  auto document = parse_toml(text);
  if (!document) return std::unexpected(document.error());
  // This has to come before the typed read, which would otherwise meet the values of the wrong
  // kind.
  lenient_lists_and_maps(*document);
  auto manifest = read_value<AgentManifest>(*document, kManifestReading);
  if (!manifest) {
    ReadError error = std::move(manifest.error());
    // The error gets its own copy of the text, because `text` is only a view and may be gone by
    // the time the error is used.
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
    // Iterating a JSON object yields its member values, so one loop serves arrays and objects.
    for (const auto& element : json) {
      if (holds_non_finite_number(element)) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, ManifestFileError> write_agent_manifest_toml(
    const AgentManifest& manifest, bool multiline_arrays) {
  // A POSIX path is a run of bytes in no fixed encoding, while TOML text must be UTF-8, so the
  // path is checked before any text is made.
  if (manifest.workspace && !text::is_valid_utf8(manifest.workspace->native())) {
    return std::unexpected(ManifestFileError{ManifestFileErrorKind::InvalidPath,
                                             "path contains invalid UTF-8 characters"});
  }
  const auto non_finite = [] {
    return std::unexpected(ManifestFileError{ManifestFileErrorKind::NonFiniteNumber,
                                             "a JSON value cannot hold a NaN or infinite number"});
  };
  // Only the JSON held in `metadata` and in tool `params` is searched; other floating-point
  // members are not looked at here.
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
  // A profile counts only while the manifest lists no tools. With even one tool listed, the
  // manifest's own table stands alone and nothing implied is added.
  if (!manifest.profile || !own.tools.empty()) return capabilities_of_table(own);
  ManifestCapabilities table = profile_implied_capabilities(*manifest.profile);
  // A given list replaces the implied one as a whole; the two are not merged. An empty list leaves
  // the implied entries in force, so it cannot withdraw them.
  auto replace = [](std::vector<std::string>& implied, const std::vector<std::string>& given) {
    if (!given.empty()) implied = given;
  };
  replace(table.network, own.network);
  replace(table.memory_read, own.memory_read);
  replace(table.memory_write, own.memory_write);
  replace(table.agent_message, own.agent_message);
  replace(table.shell, own.shell);
  replace(table.kvn_connect, own.kvn_connect);
  // The flags can only add a grant: false is also the default, so it cannot be told from a key
  // that was not given.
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
  // As path components these would name the `agents` directory itself or its parent instead of an
  // agent's own directory.
  if (agent_name == "." || agent_name == "..") {
    return refused("agent name must not be \".\" or \"..\"");
  }
  for (char c : agent_name) {
    if (c == '/' || c == '\\') return refused("agent name must not contain a path separator");
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control
    // character; the cast keeps names outside ASCII allowed.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return refused("agent name must not contain NUL or control characters");
    }
  }
  return home / "agents" / std::filesystem::path(std::string(agent_name)) / "agent.toml";
}

}  // namespace velmiros::types
