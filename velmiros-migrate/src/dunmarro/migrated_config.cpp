// The configuration an import writes: the default model, memory, network and channel sections,
// rendered by the TOML writer and written as `config.toml` under its comment header.
#include <charconv>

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

}  // namespace

std::expected<std::string, document::TomlWriteError> write_migrated_config(
    const MigratedConfig& config) {
  Table default_model{{"provider", Value(config.default_model.provider)},
                      {"model", Value(config.default_model.model)},
                      {"api_key_env", Value(config.default_model.api_key_env)}};
  if (config.default_model.base_url) {
    default_model.emplace_back("base_url", Value(*config.default_model.base_url));
  }
  Table root{{"default_model", Value(std::move(default_model))},
             {"memory", Value(Table{{"decay_rate", Value(widened_shortest(config.decay_rate))}})},
             {"network", Value(Table{{"listen_addr", Value(config.listen_addr)}})}};
  if (config.channels) root.emplace_back("channels", *config.channels);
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
