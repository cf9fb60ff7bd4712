// The configuration an import writes: the default model, memory and channel sections, rendered
// by the TOML writer as a new `config.toml` under its comment header, or merged into the file
// the target home already has.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "dunmarro/import_steps.hpp"
#include "velmiros/document/toml_edit.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"

namespace velmiros::migrate {
namespace {

using document::Table;
using document::Value;

// The float as the shortest decimal that reads back as the same 32-bit value, so that 0.05
// is written 0.05 and not with the digits of its 64-bit widening. The fewest digits come from
// the scientific form: the plain form of a large value spells its exact digits (123456792
// where 123456790 reads back the same).
double widened_shortest(float value) {
  char buffer[32];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return value;
  double out = value;
  std::from_chars(buffer, end, out);
  return out;
}

using Written = std::expected<void, document::TomlWriteError>;

Written write_toml_string_field(Table& table, std::string_view key, const std::string& text) {
  table.emplace_back(std::string(key), Value(text));
  return {};
}

Written write_toml_optional_string_field(Table& table, std::string_view key,
                                         const std::optional<std::string>& text) {
  if (!text) return {};
  return write_toml_string_field(table, key, *text);
}

Written write_toml_f32_field(Table& table, std::string_view key, float value) {
  // A NaN is written without its sign.
  if (std::isnan(value)) value = std::numeric_limits<float>::quiet_NaN();
  table.emplace_back(std::string(key), Value(widened_shortest(value)));
  return {};
}

Written write_migrated_default_model(Table& table, const MigratedDefaultModel& model) {
  if (auto w = write_toml_string_field(table, "provider", model.provider); !w) return w;
  if (auto w = write_toml_string_field(table, "model", model.model); !w) return w;
  if (auto w = write_toml_string_field(table, "api_key_env", model.api_key_env); !w) return w;
  return write_toml_optional_string_field(table, "base_url", model.base_url);
}

// Opens the child table under the key, fills it and stores it in the parent.
template <typename Fill>
Written write_child_table(Table& parent, std::string_view key, Fill fill) {
  Table table;
  if (auto w = fill(table); !w) return w;
  parent.emplace_back(std::string(key), Value(std::move(table)));
  return {};
}

Written write_default_model_table(Table& parent, std::string_view key,
                                  const MigratedDefaultModel& model) {
  return write_child_table(
      parent, key, [&](Table& table) { return write_migrated_default_model(table, model); });
}

Written write_memory_table(Table& parent, std::string_view key,
                           const MigratedMemoryConfig& memory) {
  return write_child_table(parent, key, [&](Table& table) {
    return write_toml_f32_field(table, "decay_rate", memory.decay_rate);
  });
}

Written write_value_under(Table& parent, std::string_view key, const Value& value);

// A table's entries in ascending byte order of their keys, each classified on its own.
Written write_toml_value_as_table(Table& table, const Table& value) {
  std::vector<const document::TableEntry*> entries;
  for (const auto& entry : value) entries.push_back(&entry);
  std::ranges::stable_sort(entries, {},
                           [](const auto* e) -> const std::string& { return e->first; });
  for (const auto* entry : entries) {
    if (auto w = write_value_under(table, entry->first, entry->second); !w) return w;
  }
  return {};
}

// Each element a table of its own under the key.
Written write_toml_value_as_table_array(Table& parent, std::string_view key,
                                        const document::Array& value) {
  document::Array elements;
  elements.reserve(value.size());
  for (const auto& element : value) {
    Table table;
    if (auto w = write_toml_value_as_table(table, element.as_table()); !w) return w;
    elements.emplace_back(std::move(table));
  }
  parent.emplace_back(std::string(key), Value(std::move(elements)));
  return {};
}

// A table becomes a table, a non-empty array of tables an array of tables, anything else an
// inline value of the key.
Written write_value_under(Table& parent, std::string_view key, const Value& value) {
  if (value.is_table()) {
    Table table;
    if (auto w = write_toml_value_as_table(table, value.as_table()); !w) return w;
    parent.emplace_back(std::string(key), Value(std::move(table)));
    return {};
  }
  if (document::is_table_array(value))
    return write_toml_value_as_table_array(parent, key, value.as_array());
  parent.emplace_back(std::string(key), value);
  return {};
}

Written write_channels_value(Table& parent, std::string_view key,
                             const std::optional<Value>& channels) {
  if (!channels) return {};
  return write_value_under(parent, key, *channels);
}

Written serialize_migrated_config(Table& root, const MigratedConfig& config) {
  if (auto w = write_default_model_table(root, "default_model", config.default_model); !w) {
    return w;
  }
  if (auto w = write_memory_table(root, "memory", config.memory); !w) return w;
  if (config.channels) return write_channels_value(root, "channels", config.channels);
  return {};
}

}  // namespace

std::expected<std::string, document::TomlWriteError> write_migrated_config(
    const MigratedConfig& config) {
  Table root;
  if (auto written = serialize_migrated_config(root, config); !written) {
    return std::unexpected(written.error());
  }
  return document::write_toml_text(Value(std::move(root)), {.multiline_arrays = true});
}

namespace {

using Path = std::vector<std::string>;

std::string dotted(const Path& path) {
  std::string out;
  for (const auto& key : path) out += (out.empty() ? "" : ".") + key;
  return out;
}

// One value the import puts into config.toml, and whether the source gave it.
struct ImportedKey {
  Path path;
  Value value;
  bool from_source = true;
};

void flatten_channels(const Value& value, Path& path, std::vector<ImportedKey>& out) {
  if (!value.is_table()) {
    out.push_back({path, value, true});
    return;
  }
  for (const auto& [key, member] : value.as_table()) {
    path.push_back(key);
    flatten_channels(member, path, out);
    path.pop_back();
  }
}

std::vector<ImportedKey> imported_keys(const MigratedConfig& config) {
  const auto& model = config.default_model;
  const bool named = config.default_model_from_source;
  std::vector<ImportedKey> keys = {
      {{"default_model", "provider"}, Value(model.provider), named},
      {{"default_model", "model"}, Value(model.model), named},
      {{"default_model", "api_key_env"}, Value(model.api_key_env), named},
  };
  if (model.base_url)
    keys.push_back({{"default_model", "base_url"}, Value(*model.base_url), named});
  keys.push_back({{"memory", "decay_rate"},
                  Value(widened_shortest(config.memory.decay_rate)),
                  config.decay_rate_from_source});
  if (config.channels) {
    Path path{"channels"};
    flatten_channels(*config.channels, path, keys);
  }
  return keys;
}

Value* member(Value& table, std::string_view key) {
  Value* found = nullptr;
  for (auto& [name, value] : table.as_table()) {
    if (name == key) found = &value;
  }
  return found;
}

const Value* value_at(const Value& root, const Path& path) {
  const Value* value = &root;
  for (const auto& key : path) {
    if (!value->is_table()) return nullptr;
    value = value->find(key);
    if (value == nullptr) return nullptr;
  }
  return value;
}

// The table at the path, made where it is missing; null where a value that is no table stands
// in the way.
Value* table_at(Value& root, const Path& path, std::size_t depth) {
  Value* table = &root;
  for (std::size_t i = 0; i < depth; ++i) {
    Value* next = member(*table, path[i]);
    if (next == nullptr) {
      table->as_table().emplace_back(path[i], Value(Table{}));
      next = &table->as_table().back().second;
    }
    if (!next->is_table()) return nullptr;
    table = next;
  }
  return table;
}

struct Merged {
  Value tree;
  std::vector<std::string> set;
  std::vector<std::string> kept;
};

// The target's tree with the imported values in it: a value the source gave replaces the file's.
// One it did not give is the import's own choice for a new file: the file's value stays, and a
// key the file leaves out stays out (the daemon's default applies, as before the import).
Merged merge_imported_keys(const ImportRun& run, const Value& existing,
                           const std::vector<ImportedKey>& keys) {
  Merged merged{existing, {}, {}};
  for (const auto& key : keys) {
    const std::string name = dotted(key.path);
    if (!key.from_source) {
      if (value_at(existing, key.path) != nullptr) merged.kept.push_back(name);
      continue;
    }
    Value* parent = table_at(merged.tree, key.path, key.path.size() - 1);
    if (parent == nullptr) {
      run.warn("config.toml: `" + name +
               "` was not carried over: a value of your file that is no table stands in its way");
      continue;
    }
    Value* current = member(*parent, key.path.back());
    if (current != nullptr) {
      *current = key.value;
    } else {
      parent->as_table().emplace_back(key.path.back(), key.value);
    }
    merged.set.push_back(name);
  }
  return merged;
}

// The file's own keys of [default_model] that the import left as they were. One that names an
// address for another provider than the imported one is pointed out.
void keep_default_model_keys(const ImportRun& run, const Value& existing, Merged& merged) {
  const Value* before = existing.find("default_model");
  const Value* after = merged.tree.find("default_model");
  if (before == nullptr || !before->is_table() || after == nullptr || !after->is_table()) return;
  for (const auto& [key, value] : before->as_table()) {
    const std::string name = "default_model." + key;
    if (std::ranges::find(merged.set, name) != merged.set.end() ||
        std::ranges::find(merged.kept, name) != merged.kept.end()) {
      continue;
    }
    merged.kept.push_back(name);
  }
  const Value* old_provider = before->find("provider");
  const Value* new_provider = after->find("provider");
  const Value* base_url = after->find("base_url");
  const bool url_kept =
      std::ranges::find(merged.kept, "default_model.base_url") != merged.kept.end();
  if (url_kept && base_url && base_url->is_string() && new_provider && new_provider->is_string() &&
      !(old_provider && *old_provider == *new_provider)) {
    run.warn("config.toml: your [default_model] base_url " + base_url->as_string() +
             " was kept while the provider is now " + new_provider->as_string() +
             ": check that the address serves it, or remove the line");
  }
}

// The target's own file, when it has one that reads as TOML.
struct TargetFile {
  std::string text;
  Value tree;
};

std::optional<TargetFile> read_target_config(const ImportRun& run, const fs::path& file) {
  if (!path_exists(file) || is_folder(file)) return std::nullopt;
  auto text = read_text(file);
  if (!text) {
    run.warn("The existing config.toml could not be read (" + text.error().text() +
             "); the imported settings replace it");
    return std::nullopt;
  }
  auto tree = document::parse_toml(*text);
  if (!tree || !tree->is_table()) {
    run.warn("The existing config.toml does not read as TOML; the imported settings replace it");
    return std::nullopt;
  }
  return TargetFile{std::move(*text), std::move(*tree)};
}

Step write_new_config(const ImportRun& run, const fs::path& destination,
                      const MigratedConfig& config) {
  auto toml = write_migrated_config(config);
  if (!toml)
    return std::unexpected(MigrateError{MigrateErrorKind::TomlSerialize, toml.error().text()});
  for (const auto& key : imported_keys(config)) run.report.config_set.push_back(dotted(key.path));
  const std::string text = "# Marlquin Agent OS configuration\n# Migrated from Dunmarro on " +
                           utc_now("%Y-%m-%d %H:%M:%S UTC") + "\n\n" + *toml;
  if (run.dry_run) return {};
  std::error_code ec;
  fs::create_directories(run.target, ec);
  if (ec) return std::unexpected(MigrateError::io(ec));
  if (auto kept = back_up_existing_config(run, destination); !kept) return kept;
  return write_text(destination, text);
}

// The imported values edited into the user's file line by line, so that its comments, order and
// every other setting stay; a file whose lines cannot say them (an inline table in the way) is
// written anew from the merged settings, with a backup beside it.
Step merge_into_config(const ImportRun& run, const fs::path& destination, const TargetFile& file,
                       const MigratedConfig& config) {
  Merged merged = merge_imported_keys(run, file.tree, imported_keys(config));
  keep_default_model_keys(run, file.tree, merged);
  std::optional<std::string> text = document::edit_toml_text(file.text, merged.tree);
  if (!text) {
    auto written = document::write_toml_text(merged.tree, {.multiline_arrays = true});
    if (!written) {
      return std::unexpected(MigrateError{MigrateErrorKind::TomlSerialize, written.error().text()});
    }
    text = std::move(*written);
    run.warn(
        "config.toml could not be edited line by line; it was written anew from its "
        "settings and the imported ones, without its comments");
  }
  run.report.config_set = std::move(merged.set);
  run.report.config_kept = std::move(merged.kept);
  if (run.dry_run) return {};
  if (auto kept = back_up_existing_config(run, destination); !kept) return kept;
  return write_text(destination, *text);
}

}  // namespace

Step write_config_file(const ImportRun& run, const MigratedConfig& config) {
  const fs::path destination = run.target / "config.toml";
  if (auto file = read_target_config(run, destination)) {
    return merge_into_config(run, destination, *file, config);
  }
  return write_new_config(run, destination, config);
}

}  // namespace velmiros::migrate
