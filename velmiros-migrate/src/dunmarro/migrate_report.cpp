// The import's report, error texts, source names and the lookup of a home's configuration file.
#include <array>

#include "dunmarro/import_steps.hpp"

namespace velmiros::migrate {
namespace {

// Turns the outcome of an import into text for people, and settles which source a word names and
// which file of a folder holds its configuration. render_migration_report builds one Markdown
// string from top to bottom, with the helpers of the unnamed namespace supplying table cells, key
// lists and the closing steps. The functions share no changing state; apart from the lookup, which
// asks the file system, each result follows from its arguments alone. The order of the names below
// is their rank, as the lookup takes the first that exists.
constexpr std::array<std::string_view, 5> kConfigNames{
    "dunmarro.json", "pellworn.json", "gristane.json", "fenwhile.json", "config.yaml"};

// A table cell: a bar would end the cell and a line break the row.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      // The backslash makes the bar plain text: a|b becomes a\|b and the row keeps its three
      // columns.
      out += "\\|";
    } else if (c == '\n') {
      // Two characters, a backslash and an n, take the place of the break, so a reason of two
      // lines stays in one row.
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string key_list(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += "- `" + cell(key) + "`\n";
  // The extra break leaves a blank line before whatever follows. With no keys it would be the
  // whole result, so the caller checks for an empty list first.
  return out + "\n";
}

std::string configuration_section(const MigrationReport& report) {
  // Without this return a report with no keys would carry a Configuration heading over nothing.
  if (report.config_set.empty() && report.config_kept.empty()) return {};
  std::string out = "## Configuration\n\n";
  if (!report.config_set.empty()) out += "Set in config.toml:\n\n" + key_list(report.config_set);
  if (!report.config_kept.empty()) {
    out += "Kept as your config.toml had them:\n\n" + key_list(report.config_kept);
  }
  return out;
}

// The steps after an import, with the files of the home imported into and the commands and
// pages this build has.
std::string next_steps(const std::string& target) {
  const std::string home = target.empty() ? std::string("the home folder") : "`" + target + "`";
  // With the target /t, the name agents gives /t/agents; with an empty target there is no path to
  // join, so the text says agents of the home folder.
  auto file = [&target](std::string_view name) {
    return target.empty() ? "`" + std::string(name) + "` of the home folder"
                          : "`" + (fs::path(target) / name).string() + "`";
  };
  // MigrationReportTest compares this text in full, so a change of wording here needs the same
  // change there.
  return "## Next Steps\n\n"
         "1. Review the imported agent manifests in " +
         file("agents") +
         "\n"
         "2. Review " +
         file("secrets.env") +
         " \u2014 verify tokens were migrated correctly\n"
         "3. Set any remaining API keys referenced in " +
         file("config.toml") +
         "\n"
         "4. Restart the daemon on " +
         home +
         ": stop it (Ctrl-C) and run `velmiros start` (set `VELMIROS_HOME` to that folder "
         "when it is not `~/.velmiros`)\n"
         "5. Check your agents on the dashboard's Agents page, or with `GET /api/agents`\n";
}

}  // namespace

// The match is exact, case and spaces included: Dunmarro with a capital gives nullopt, and the
// caller decides what to do about it.
std::optional<MigrateSource> migrate_source_from_text(std::string_view text) {
  if (text == "dunmarro") return MigrateSource::Dunmarro;
  if (text == "langchain") return MigrateSource::LangChain;
  if (text == "autogpt") return MigrateSource::AutoGPT;
  return std::nullopt;
}

// The views point at string literals, so they stay valid for the whole run and need no owner.
std::string_view display_migrate_report_item_kind(MigrateReportItemKind kind) {
  switch (kind) {
    case MigrateReportItemKind::Config:
      return "Config";
    case MigrateReportItemKind::Agent:
      return "Agent";
    case MigrateReportItemKind::Memory:
      return "Memory";
    case MigrateReportItemKind::Session:
      return "Session";
    case MigrateReportItemKind::Skill:
      return "Skill";
    case MigrateReportItemKind::Channel:
      return "Channel";
    case MigrateReportItemKind::Secret:
      return "Secret";
  }
  // Reached only by a value that no case covers, such as one cast from a number; without it
  // control would run off the end, which is undefined.
  return "Config";
}

std::string MigrateError::text() const {
  return display_migrate_error(*this);
}

std::string display_migrate_error(const MigrateError& error) {
  const std::string& detail = error.detail;
  switch (error.kind) {
    case MigrateErrorKind::SourceNotFound:
      return "Source directory not found: " + detail;
    case MigrateErrorKind::ConfigParse:
      return "Failed to parse config: " + detail;
    case MigrateErrorKind::AgentParse:
      return "Failed to parse agent: " + detail;
    case MigrateErrorKind::Io:
      return "IO error: " + detail;
    case MigrateErrorKind::YamlParse:
      return "YAML parse error: " + detail;
    case MigrateErrorKind::Json5Parse:
      return "JSON5 parse error: " + detail;
    case MigrateErrorKind::TomlSerialize:
      return "TOML serialization error: " + detail;
    case MigrateErrorKind::UnsupportedSource:
      return "Unsupported source: " + detail;
    case MigrateErrorKind::RefusedFile:
      // No prefix is added for this kind, so its detail must read as a complete message.
      return detail;
  }
  return detail;
}

// Walks the names in their order and stops at the first hit: a folder with both pellworn.json and
// config.yaml gives pellworn.json. Nullopt means that none of the names exists there.
std::optional<fs::path> find_source_config(const fs::path& folder) {
  for (auto name : kConfigNames) {
    fs::path candidate = folder / name;
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string render_migration_report(const MigrationReport& report) {
  std::string out = "# Migration Report: " + report.source + " -> Marlquin";
  if (report.dry_run) out += " (Dry Run)";
  out += "\n\n## Summary\n\n";
  // The three counts are written even when they are zero, while the sections below appear only
  // when they have entries.
  out += "- Imported: " + std::to_string(report.imported.size()) + " items\n";
  out += "- Skipped: " + std::to_string(report.skipped.size()) + " items\n";
  out += "- Warnings: " + std::to_string(report.warnings.size()) + "\n\n";
  if (!report.imported.empty()) {
    out += "## Imported\n\n| Type | Name | Destination |\n|------|------|-------------|\n";
    for (const auto& item : report.imported) {
      out += "| " + std::string(display_migrate_report_item_kind(item.kind)) + " | " +
             cell(item.name) + " | " + cell(item.destination) + " |\n";
    }
    out += "\n";
  }
  if (!report.skipped.empty()) {
    out += "## Skipped\n\n| Type | Name | Reason |\n|------|------|--------|\n";
    for (const auto& item : report.skipped) {
      out += "| " + std::string(display_migrate_report_item_kind(item.kind)) + " | " +
             cell(item.name) + " | " + cell(item.reason) + " |\n";
    }
    out += "\n";
  }
  if (!report.warnings.empty()) {
    out += "## Warnings\n\n";
    // No table here, but a raw line break could still end the list item, so warnings go through
    // the same escaping.
    for (const auto& warning : report.warnings) out += "- " + cell(warning) + "\n";
    out += "\n";
  }
  out += configuration_section(report);
  out += next_steps(report.target_dir);
  return out;
}

}  // namespace velmiros::migrate
