// agent.toml write-back: the file is read as a document table, the owned keys are set or
// removed, and the table is written with sorted keys. Files are replaced atomically, and the
// path is built only from the agent's registered name under the agents folder.
#include "velmiros/api/routes/agents/agent_toml_sync.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::api {
namespace {

// Copies an agent's in-memory settings into its agent.toml while leaving alone the keys it does
// not manage. A sync first makes sure the folder and the file exist, writing the whole manifest
// when there is no file, and then merges: the file is read again, managed keys are overwritten or
// dropped, and the sorted result is compared with the old text before writing. Fields with a more
// complex shape are written as one-key TOML text and parsed back, so they enter the table as a
// parsed file would hold them. The sync functions return nothing, so a caller cannot tell a
// skipped write from a finished one.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

namespace fs = std::filesystem;
using document::Table;
using document::Value;

// Searches from the back, so of repeated keys the last entry is the one returned. The pointer aims
// into the table itself; adding or removing entries can leave it dangling, so use it before the
// next such change.
Value* find_entry(Table& table, std::string_view key) {
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Changes an existing entry where it stands, so no second entry for the key is made. A new key
// goes to the end, and sort_tables puts it in its place later.
void set_entry(Table& table, std::string_view key, Value value) {
  if (Value* existing = find_entry(table, key)) {
    *existing = std::move(value);
  } else {
    table.emplace_back(std::string(key), std::move(value));
  }
}

// Drops every entry with the key, not just the last one that find_entry would return; otherwise an
// earlier duplicate would come back into view.
void remove_entry(Table& table, std::string_view key) {
  std::erase_if(table, [&](const auto& entry) { return entry.first == key; });
}

// `OptionalText`: std::optional<std::string> or types::HeapOptional<std::string>.
template <class OptionalText>
void set_or_remove(Table& table, std::string_view key, const OptionalText& text) {
  // An empty string counts as unset: clearing a field in memory takes its key out of the file
  // instead of leaving an empty value behind.
  if (text && !text->empty()) {
    set_entry(table, key, Value(*text));
  } else {
    remove_entry(table, key);
  }
}

void set_list(Table& table, std::string_view key, const std::vector<std::string>& items) {
  // An empty list removes the key, so no empty array is left in the file.
  if (items.empty()) return remove_entry(table, key);
  document::Array array;
  for (const auto& item : items) array.emplace_back(item);
  set_entry(table, key, Value(std::move(array)));
}

// The table under `key`, created empty when missing; none when the key holds something else.
Table* sub_table(Table& table, std::string_view key) {
  Value* value = find_entry(table, key);
  if (!value) {
    table.emplace_back(std::string(key), Value(Table{}));
    value = &table.back().second;
  }
  // Callers skip their keys on nullptr, so a root entry such as model = "x" stays as written
  // instead of being replaced by a table.
  return value->is_table() ? &value->as_table() : nullptr;
}

// The field's value as its one-key TOML text reads back, when every step works.
std::optional<Value> field_value(const types::AgentManifest& manifest, ManifestField field,
                                 std::string_view key) {
  // The trip through text yields the same kind of value as the rest of the parsed file. Any failed
  // step gives nullopt, which the callers take as a reason to leave the file's present entry
  // alone.
  auto text = manifest_field_toml(manifest, field);
  if (!text) return std::nullopt;
  auto parsed = document::parse_toml(*text);
  if (!parsed || !parsed->is_table()) return std::nullopt;
  const Value* value = parsed->find(key);
  if (!value) return std::nullopt;
  return *value;
}

// JSON as a TOML value: nulls dropped, whole numbers as integers (clamped to the signed range).
std::optional<Value> json_to_toml(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      return std::nullopt;
    case nlohmann::json::value_t::boolean:
      return Value(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // The limit is applied before the cast: 18446744073709551615 is stored as
      // 9223372036854775807, where a plain cast would turn it into -1.
      return Value(static_cast<std::int64_t>(std::min(json.get<std::uint64_t>(), kMax)));
    }
    case nlohmann::json::value_t::number_float:
      return Value(json.get<double>());
    case nlohmann::json::value_t::string:
      return Value(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      document::Array array;
      for (const auto& element : json) {
        // An element with no TOML form is left out and the rest move up: [1, null, 2] becomes [1,
        // 2].
        if (auto value = json_to_toml(element)) array.push_back(std::move(*value));
      }
      return Value(std::move(array));
    }
    case nlohmann::json::value_t::object: {
      Table table;
      for (const auto& [key, member] : json.items()) {
        // A null member loses its key too: {"a": null, "b": 1} becomes a table holding only b.
        if (auto value = json_to_toml(member)) table.emplace_back(key, std::move(*value));
      }
      return Value(std::move(table));
    }
  }
  return std::nullopt;
}

// Keys of every table in ascending byte order (stable for repeated keys).
void sort_tables(Value& value) {
  if (value.is_table()) {
    Table& table = value.as_table();
    // Upper case sorts before lower case, so Zeta comes before alpha. Stability matters for
    // repeated keys: the last one stays last, and that is the one find_entry picks.
    std::stable_sort(table.begin(), table.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, member] : table) sort_tables(member);
  } else if (value.is_array()) {
    // Array elements keep their order, since it can carry meaning; only the tables inside them are
    // sorted.
    for (auto& element : value.as_array()) sort_tables(element);
  }
}

// The [model] table's keys the dashboard edits.
void apply_model_keys(Table& model, const types::ModelConfig& config) {
  // The manifest's own writer gives the numbers their file form (a float stays 0.7).
  Value written = document::write_value(config, types::kTomlWriting);
  // The provider, model and system prompt are set even when empty, unlike api_key_env and base_url
  // below, whose keys go away when there is nothing to store.
  set_entry(model, "provider", Value(config.provider));
  set_entry(model, "model", Value(config.model));
  // `name` is read as `model`; keeping both would make the file unreadable.
  remove_entry(model, "name");
  set_entry(model, "system_prompt", Value(config.system_prompt));
  // If the written form lacks the key, the value already in the file stays.
  if (const Value* tokens = written.find("max_tokens")) set_entry(model, "max_tokens", *tokens);
  if (const Value* temperature = written.find("temperature")) {
    set_entry(model, "temperature", *temperature);
  }
  set_or_remove(model, "api_key_env", config.api_key_env);
  set_or_remove(model, "base_url", config.base_url);
}

// Works key by key, so other entries a user put in this table survive.
void apply_identity_keys(Table& identity, const types::AgentIdentity& id) {
  set_or_remove(identity, "emoji", id.emoji);
  set_or_remove(identity, "vibe", id.vibe);
  set_or_remove(identity, "archetype", id.archetype);
  set_or_remove(identity, "color", id.color);
  set_or_remove(identity, "avatar_url", id.avatar_url);
  set_or_remove(identity, "greeting_style", id.greeting_style);
}

// Resources, fallback models, routing and priority in their written form; an empty list or an
// unset routing removes its key.
void apply_structured_fields(Table& root, const types::AgentManifest& m) {
  // When the conversion fails or does not give a table, the file keeps its former resources.
  if (auto resources = field_value(m, ManifestField::resources, "resources");
      resources && resources->is_table()) {
    set_entry(root, "resources", std::move(*resources));
  }
  // Emptiness is tested first because it must remove the key, while a failed conversion must keep
  // it; the nullopt from field_value alone could not tell the two apart.
  if (m.fallback_models.empty()) {
    remove_entry(root, "fallback_models");
  } else if (auto fallbacks = field_value(m, ManifestField::fallback_models, "fallback_models")) {
    set_entry(root, "fallback_models", std::move(*fallbacks));
  }
  if (!m.routing) {
    remove_entry(root, "routing");
  } else if (auto routing = field_value(m, ManifestField::routing, "routing");
             routing && routing->is_table()) {
    set_entry(root, "routing", std::move(*routing));
  }
  if (auto priority = field_value(m, ManifestField::priority, "priority")) {
    set_entry(root, "priority", std::move(*priority));
  }
}

// Keys that neither this function nor its helpers name pass through unchanged, which keeps
// settings a user added by hand. The identity comes from the registry entry, the rest from its
// manifest.
void apply_owned_keys(Table& root, const kernel::AgentEntry& entry) {
  const types::AgentManifest& m = entry.manifest;
  set_entry(root, "name", Value(m.name));
  set_entry(root, "description", Value(m.description));
  if (!m.profile) {
    remove_entry(root, "profile");
  } else if (auto profile = field_value(m, ManifestField::profile, "profile")) {
    set_entry(root, "profile", std::move(*profile));
  }
  set_or_remove(root, "pinned_model", m.pinned_model);

  // Each sub-table pointer is used up before the next entry is added to root, because growing root
  // could move the table it aims at.
  if (Table* model = sub_table(root, "model")) apply_model_keys(*model, m.model);
  if (Table* identity = sub_table(root, "identity")) apply_identity_keys(*identity, entry.identity);
  // Only max_iterations is written, and other keys of the table stay. When the manifest has no
  // autonomous part, the file's table is not touched.
  if (m.autonomous) {
    if (Table* autonomous = sub_table(root, "autonomous")) {
      set_entry(*autonomous, "max_iterations",
                Value(static_cast<std::int64_t>(m.autonomous->max_iterations)));
    }
  }
  set_list(root, "skills", m.skills);
  set_list(root, "mcp_servers", m.mcp_servers);
  set_list(root, "tool_allowlist", m.tool_allowlist);
  set_list(root, "tool_blocklist", m.tool_blocklist);
  set_list(root, "tags", m.tags);
  apply_structured_fields(root, m);
  set_entry(root, "generate_identity_files", Value(m.generate_identity_files));
  set_entry(root, "vesk_runtime_engine", Value(m.vesk_runtime_engine));
  if (m.workspace && !m.workspace->empty()) {
    // A path is bytes; the file is UTF-8, so bytes that are not stand as U+FFFD.
    set_entry(root, "workspace", Value(text::to_valid_utf8(m.workspace->string())));
  } else {
    remove_entry(root, "workspace");
  }
  // Metadata is replaced whole, not merged key by key, so an entry gone from the manifest goes
  // from the file too.
  if (m.metadata.empty()) {
    remove_entry(root, "metadata");
  } else if (auto metadata = json_to_toml(nlohmann::json(m.metadata))) {
    set_entry(root, "metadata", std::move(*metadata));
  }
}

}  // namespace

std::expected<std::string, ApiOpError> manifest_field_toml(const types::AgentManifest& manifest,
                                                           ManifestField field) {
  // Wraps the value in a root table of one entry, since a TOML document needs a key to hold a
  // value, and turns a writer failure into an invalid-input error.
  auto one = [](std::string_view key, Value value) -> std::expected<std::string, ApiOpError> {
    auto text = document::write_toml_text(Value(Table{{std::string(key), std::move(value)}}));
    if (!text) return std::unexpected(ApiOpError::invalid_input(text.error().text()));
    return std::move(*text);
  };
  using document::write_value;
  switch (field) {
    case ManifestField::priority:
      return one("priority", write_value(manifest.priority, types::kTomlWriting));
    case ManifestField::fallback_models:
      return one("fallback_models", write_value(manifest.fallback_models, types::kTomlWriting));
    case ManifestField::routing:
      return one("routing", write_value(manifest.routing, types::kTomlWriting));
    case ManifestField::profile:
      return one("profile", write_value(manifest.profile, types::kTomlWriting));
    case ManifestField::resources:
      return one("resources", write_value(manifest.resources, types::kTomlWriting));
  }
  // Reached only when field matches none of the cases above, such as an integer cast to the enum.
  return std::unexpected(ApiOpError::invalid_input("unknown manifest field"));
}

void merge_manifest_into_agent_toml(const fs::path& path, const kernel::AgentEntry& entry) {
  auto before = base::read_whole_file(path);
  // A file that cannot be read, or below does not parse, is left exactly as it is and nothing is
  // logged, so a user's half-finished edit is not overwritten.
  if (!before) return;
  auto parsed = document::parse_toml(*before);
  if (!parsed || !parsed->is_table()) return;
  Value root = std::move(*parsed);
  apply_owned_keys(root.as_table(), entry);
  // Must follow the key changes, because new keys were appended at the end and would otherwise
  // stay there.
  sort_tables(root);
  auto after = document::write_toml_text(root, document::TomlLayout{.multiline_arrays = true});
  // Equal text means there is nothing to do, so a repeated sync does not replace the file. The
  // test is on text, not on values: a file whose keys merely stand in another order is still
  // rewritten.
  if (!after || *after == *before) return;
  // Replacing the file through a rename would succeed on a file the user made read-only; the
  // file's own permission decides, as it would for a write in place.
  std::expected<void, base::IoError> written =
      ::access(path.c_str(), W_OK) == 0
          ? base::write_file_atomic(path, *after)
          : std::unexpected(base::io_error_from_errno("open", path.string(), errno));
  if (!written) {
    logger().warn("Failed to write agent.toml after config patch: " + written.error().text(),
                  {{"path", path.string()}});
    return;
  }
  logger().debug("Wrote user edits back to agent.toml", {{"path", path.string()}});
}

void sync_agent_toml(const fs::path& home, const kernel::AgentEntry& entry) {
  // A name that cannot be a folder stops the sync here, before anything is created on disk.
  auto path = types::agent_manifest_file(home, entry.name);
  if (!path) {
    logger().warn("Refusing agent.toml sync: the agent name cannot be a folder",
                  {{"agent", entry.name}, {"error", path.error().message}});
    return;
  }
  const fs::path agents = home / "agents";
  const fs::path folder = path->parent_path();
  std::error_code ec;
  // A folder that already exists is not an error; ec is set only when the folder cannot be made.
  fs::create_directories(folder, ec);
  if (ec) {
    logger().warn("Failed to create agent directory for agent.toml sync",
                  {{"path", folder.string()}, {"error", ec.message()}});
    return;
  }
  // A link planted as the agent's folder or file would carry the write elsewhere.
  if (auto confined = base::confine_path(agents, entry.name + "/agent.toml"); !confined) {
    logger().warn("Refusing agent.toml sync: the file lies outside the agents folder",
                  {{"path", path->string()}});
    return;
  }
  if (!fs::exists(*path, ec)) {
    // This first write is given the manifest alone, without the identity, which is held in the
    // registry entry. The merge at the end therefore runs for a new file as well: it adds the
    // identity and puts the keys in order.
    auto text = types::write_agent_manifest_toml(entry.manifest, true);
    if (!text) {
      logger().warn("Failed to serialize manifest for agent.toml",
                    {{"error", text.error().message}});
      return;
    }
    if (auto written = base::write_file_atomic(*path, *text); !written) {
      logger().warn("Failed to materialize agent.toml",
                    {{"path", path->string()}, {"error", written.error().text()}});
      return;
    }
  }
  merge_manifest_into_agent_toml(*path, entry);
}

// Takes the home folder from the kernel's configuration; the overload above serves callers that
// have the path but no kernel.
void sync_agent_toml(const kernel::Kernel& kernel, const kernel::AgentEntry& entry) {
  sync_agent_toml(kernel.config().home_dir, entry);
}

}  // namespace velmiros::api
