// The steps of one import and the file operations they share. Every step is given the run
// (folders, dry-run flag, report) and returns success or the error that ends the import.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/migrate/dunmarro/dunmarro_records.hpp"
#include "velmiros/migrate/dunmarro/migration.hpp"

namespace velmiros::migrate {

namespace fs = std::filesystem;
using Step = std::expected<void, MigrateError>;

inline const base::Logger& import_logger() {
  static const base::Logger log("velmiros_migrate::dunmarro");
  return log;
}

struct ImportRun {
  fs::path source;
  fs::path target;
  bool dry_run = false;
  MigrationReport& report;

  void imported(MigrateReportItemKind kind, std::string name, std::string destination) const {
    report.imported.push_back({kind, std::move(name), std::move(destination)});
  }
  void skipped(MigrateReportItemKind kind, std::string name, std::string reason) const {
    report.skipped.push_back({kind, std::move(name), std::move(reason)});
  }
  void warn(std::string text) const { report.warnings.push_back(std::move(text)); }
};

// --- files (import_files.cpp) ---

// The current time in UTC, formatted with strftime's pattern.
std::string utc_now(const char* pattern);

// An entry exists when its information can be read, links followed.
bool path_exists(const fs::path& path);
bool is_folder(const fs::path& path);
bool is_link(const fs::path& path);
// The final component as text, invalid bytes replaced by U+FFFD.
std::string name_of(const fs::path& path);
std::string path_text(const fs::path& path);
// The entries of a folder in the order the file system lists them; nothing when it cannot be
// listed (`code` holds why).
std::vector<fs::path> list_folder(const fs::path& folder, std::error_code& code);
// No file of a home being imported is larger than this; one that is, is refused, not read.
inline constexpr std::uint64_t kMaxImportedFileBytes = 16ull << 20;
// A regular file of at most kMaxImportedFileBytes, as UTF-8 text.
std::expected<std::string, MigrateError> read_text(const fs::path& path);
// Creates the folder's missing parents, then writes the file whole.
Step write_text(const fs::path& path, std::string_view text, bool private_file = false);
// Copies a tree; links are not followed (a link is passed over). The first error ends it.
std::error_code copy_dir_recursive(const fs::path& from, const fs::path& to);
// The number of regular files below a folder, links not followed.
std::size_t count_files(const fs::path& folder);
// Sets KEY="value" in secrets.env (mode 0600) and reports it.
void write_migrated_secret(const ImportRun& run, const fs::path& file, std::string_view key,
                           std::string_view value);
// A path that a foreign file names, resolved against the source home; nothing when it lies
// outside it.
std::optional<fs::path> confined_foreign_path(const fs::path& source, std::string_view named);
// Before `config.toml` is replaced, the one there is kept beside it; reported as a warning.
Step back_up_existing_config(const ImportRun& run, const fs::path& config);

// --- configuration (migrated_config.cpp) ---

struct MigratedDefaultModel {
  std::string provider;
  std::string model;
  std::string api_key_env;
  std::optional<std::string> base_url;
};

struct MigratedMemoryConfig {
  float decay_rate = 0.05F;
};

// What an import carries into `config.toml`. A value the source did not give (the default
// model of a source that names none, the decay rate) is the import's own choice: it fills a
// new file, and gives way to a value the target's file already has.
struct MigratedConfig {
  MigratedDefaultModel default_model;
  bool default_model_from_source = true;
  MigratedMemoryConfig memory;
  bool decay_rate_from_source = false;
  std::optional<document::Value> channels;
};

// The record as the text of `config.toml` (without its comment header), multi-line arrays on.
std::expected<std::string, document::TomlWriteError> write_migrated_config(
    const MigratedConfig& config);
// Writes `config.toml`: a new file under its comment header, or the imported values merged into
// the file the target has (its comments, order and other settings kept, a backup beside it).
// The report lists each key set and each of the file's own that was kept.
Step write_config_file(const ImportRun& run, const MigratedConfig& config);

// --- agents (agent_import.cpp) ---

Step convert_dunmarro_agents(const ImportRun& run, const DunmarroRoot& root);
Step migrate_legacy_agents(const ImportRun& run);

// --- channels (channel_import.cpp) ---

std::optional<document::Value> convert_dunmarro_channels(const ImportRun& run,
                                                         const DunmarroRoot& root);
std::expected<std::optional<document::Value>, MigrateError> convert_legacy_channels(
    const ImportRun& run);

// --- the two paths (json5_import.cpp, legacy_import.cpp) ---

Step migrate_json5_config(const ImportRun& run);
Step migrate_legacy_yaml(const ImportRun& run);
Step import_workspaces(const ImportRun& run);
Step migrate_sessions(const ImportRun& run);
void report_unmigrated_settings(const ImportRun& run, const DunmarroRoot& root);
void report_skill_folder(const ImportRun& run, const fs::path& folder);

// A YAML reader's error with its key path and place.
std::string yaml_error_text(const document::ReadError& error);

// A warning when a model reached at its own base URL would be sent a local key.
void warn_key_travels(const ImportRun& run, std::string_view who, std::string_view base_url,
                      std::string_view api_key_env);

}  // namespace velmiros::migrate
