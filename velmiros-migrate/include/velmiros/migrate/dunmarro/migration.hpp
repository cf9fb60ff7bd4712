// The import of a foreign agent runtime's home into a VelmirOS home, as the API calls it:
// the options, the report every step fills, the one error of an import, the report as
// Markdown, and the two read-only looks before an import (finding a home, scanning one).
//
//   MigrateOptions options{.source = MigrateSource::Dunmarro, .source_dir = from,
//                          .target_dir = to};
//   auto report = migrate(options);  // writes config.toml, agents, ..., migration_report.md
//   if (report) text = render_migration_report(*report);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmiros::migrate {

enum class MigrateSource { Dunmarro, LangChain, AutoGPT };

// The exact request spellings "dunmarro", "langchain", "autogpt"; anything else is nothing.
std::optional<MigrateSource> migrate_source_from_text(std::string_view text);

struct MigrateOptions {
  MigrateSource source = MigrateSource::Dunmarro;
  std::filesystem::path source_dir;
  std::filesystem::path target_dir;
  bool dry_run = false;
};

enum class MigrateReportItemKind { Config, Agent, Memory, Session, Skill, Channel, Secret };

// "Config", "Agent", "Memory", "Session", "Skill", "Channel", "Secret".
std::string_view display_migrate_report_item_kind(MigrateReportItemKind kind);

struct MigrateItem {
  MigrateReportItemKind kind = MigrateReportItemKind::Config;
  std::string name;
  std::string destination;
};

struct SkippedItem {
  MigrateReportItemKind kind = MigrateReportItemKind::Config;
  std::string name;
  std::string reason;
};

struct MigrationReport {
  std::string source = "Dunmarro";
  std::vector<MigrateItem> imported;
  std::vector<SkippedItem> skipped;
  std::vector<std::string> warnings;
  bool dry_run = false;
  // The keys of config.toml the import set, and those the target's file had that it kept, as
  // dotted paths ("default_model.base_url").
  std::vector<std::string> config_set;
  std::vector<std::string> config_kept;
  // The home imported into, as the platform prints paths; the next steps name its files.
  std::string target_dir;
};

enum class MigrateErrorKind {
  SourceNotFound,
  ConfigParse,
  AgentParse,
  Io,
  YamlParse,
  Json5Parse,
  TomlSerialize,
  UnsupportedSource,
  // A file of the source home that the import does not read (a device, a pipe, a file past
  // the size it reads): the caller's input, named in the detail.
  RefusedFile,
};

struct MigrateError {
  MigrateErrorKind kind = MigrateErrorKind::Io;
  // What the variant carries, printed: a path, a message, an operating-system error's text.
  std::string detail;

  static MigrateError io(const std::error_code& code) {
    return {MigrateErrorKind::Io, code.message()};
  }
  std::string text() const;
};

// "Source directory not found: ...", "IO error: ...", and so on: the variant's prefix and
// what it carries.
std::string display_migrate_error(const MigrateError& error);

// The single entry of an import: the Dunmarro import, or UnsupportedSource for the others.
std::expected<MigrationReport, MigrateError> migrate(const MigrateOptions& options);

// The report as Markdown, every line ended by a line feed. Table cells are escaped so that a
// name or reason cannot break out of its row.
std::string render_migration_report(const MigrationReport& report);

// The rendered report as `migration_report.md` of the report's target folder, when that folder
// exists; a failed write is ignored. An import that is not a dry run writes it at its end, and
// a caller that adds to the report afterwards writes it again so that the file says the same.
void write_migration_report(const MigrationReport& report);

// The first of the home's configuration files that exists, or nothing.
std::optional<std::filesystem::path> find_source_config(const std::filesystem::path& folder);

struct MigrateScanAgent {
  std::string name;
  std::string description;
  std::string provider;
  std::string model;
  std::uint64_t tool_count = 0;
  bool has_memory = false;
  bool has_sessions = false;
  bool has_workspace = false;
};

struct MigrateScanResult {
  std::string path;
  bool has_config = false;
  std::vector<MigrateScanAgent> agents;
  std::vector<std::string> channels;
  std::vector<std::string> skills;
  bool has_memory = false;
};

// The inventory of a foreign home; only reads, never fails.
MigrateScanResult scan_dunmarro_home(const std::filesystem::path& folder);

// Where the variables DUNMARRO_STATE_DIR, APPDATA and LOCALAPPDATA and the profile folder
// are looked up; the route gives the process environment.
struct HomeLookup {
  std::function<std::optional<std::string>(std::string_view)> variable;
  std::optional<std::filesystem::path> profile_dir;
};

// The first usual place that holds a foreign home, or nothing; only reads.
std::optional<std::filesystem::path> detect_dunmarro_home(const HomeLookup& lookup);

}  // namespace velmiros::migrate
