// The configuration an import writes: the default model, memory, network and channel sections,
// rendered by the TOML writer and written as `config.toml` under its comment header.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "dunmarro/import_steps.hpp"
#include "velmiros/document/toml_writer.hpp"

namespace velmiros::migrate {
namespace {

using document::Table;
using document::Value;

// The float as the shortest decimal that reads back as the same 32-bit value, so that 0.05
// is written 0.05 and not with the digits of its 64-bit widening.
double widened_shortest(float value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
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

Written write_network_table(Table& parent, std::string_view key,
                            const MigratedNetworkConfig& network) {
  return write_child_table(parent, key, [&](Table& table) {
    return write_toml_string_field(table, "listen_addr", network.listen_addr);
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
  if (auto w = write_network_table(root, "network", config.network); !w) return w;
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

Step write_config_file(const ImportRun& run, const MigratedConfig& config) {
  auto toml = write_migrated_config(config);
  if (!toml)
    return std::unexpected(MigrateError{MigrateErrorKind::TomlSerialize, toml.error().text()});
  const std::string text = "# Marlquin Agent OS configuration\n# Migrated from Dunmarro on " +
                           utc_now("%Y-%m-%d %H:%M:%S UTC") + "\n\n" + *toml;
  if (run.dry_run) return {};
  std::error_code ec;
  fs::create_directories(run.target, ec);
  if (ec) return std::unexpected(MigrateError::io(ec));
  const fs::path destination = run.target / "config.toml";
  if (auto kept = back_up_existing_config(run, destination); !kept) return kept;
  return write_text(destination, text);
}

}  // namespace velmiros::migrate
