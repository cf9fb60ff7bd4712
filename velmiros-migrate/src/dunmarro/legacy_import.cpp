// The import of a home in the older YAML layout: channel files, `config.yaml`, agent folders
// with their memory files and workspaces, and the skills it lists but does not convert.
#include "dunmarro/import_steps.hpp"
#include "velmiros/migrate/dunmarro/import_rules.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/legacy_yaml_records.hpp"

namespace velmiros::migrate {
namespace {

using Kind = MigrateReportItemKind;

// Carries a YAML home over to the target in a fixed order: channels, configuration, agents, memory
// files, workspaces, and last a listing of skills. The steps share one ImportRun, which gives the
// source and target folders and the dry-run flag and takes the warnings and the imported and
// skipped items. A step that fails ends the import at once, and what earlier steps wrote stays in
// place. Missing optional pieces are passed over, so a home without config.yaml still has its
// agents imported.
Step legacy_configuration(const ImportRun& run, std::optional<document::Value> channels) {
  const fs::path file = run.source / "config.yaml";
  if (!path_exists(file)) {
    // This return counts as success, and the converted channels are dropped with it, as no
    // configuration is written to hold them.
    run.warn("No config.yaml found in Dunmarro workspace");
    return {};
  }
  auto text = read_text(file);
  if (!text) return std::unexpected(text.error());
  auto legacy = types::read_legacy_yaml_config(*text);
  if (!legacy) {
    return std::unexpected(MigrateError{MigrateErrorKind::ConfigParse,
                                        "config.yaml: " + yaml_error_text(legacy.error())});
  }
  MigratedConfig config;
  // The provider name is normalized first because the fallback for the key variable below is
  // looked up by the normalized name.
  config.default_model.provider = normalize_provider_name(legacy->provider);
  config.default_model.model = legacy->model;
  config.default_model.api_key_env =
      legacy->api_key_env.value_or(api_key_env_for_provider(config.default_model.provider));
  config.default_model.base_url = legacy->base_url;
  if (legacy->memory && legacy->memory->decay_rate) {
    config.memory.decay_rate = *legacy->memory->decay_rate;
    // Records that the rate was given by the source; without one, both the rate and this flag keep
    // their defaults.
    config.decay_rate_from_source = true;
  }
  config.channels = std::move(channels);
  if (auto written = write_config_file(run, config); !written) return written;
  // Reported only after the write has succeeded, so a failed write leaves no imported entry
  // behind.
  run.imported(Kind::Config, "config.yaml", path_text(run.target / "config.toml"));
  if (config.default_model.base_url) {
    warn_key_travels(run, "The default model", *config.default_model.base_url,
                     config.default_model.api_key_env);
  }
  import_logger().info("Migrated config.yaml -> config.toml");
  return {};
}

// The agent folders of the source, links passed over; a listing failure ends the import.
std::expected<std::vector<fs::path>, MigrateError> agent_folders(const ImportRun& run) {
  std::vector<fs::path> out;
  const fs::path agents = run.source / "agents";
  if (!path_exists(agents)) return out;
  std::error_code ec;
  auto entries = list_folder(agents, ec);
  if (ec) return std::unexpected(MigrateError::io(ec));
  for (auto& entry : entries) {
    if (!is_link(entry) && is_folder(entry)) out.push_back(std::move(entry));
  }
  return out;
}

std::string agent_name(const fs::path& folder) {
  std::string name = name_of(folder);
  return name.empty() ? "unknown" : name;
}

// Copies each agent's MEMORY.md into that agent's target folder under a new name. Missing, linked
// and blank files are passed over without a report entry, but a file that can't be read ends the
// import.
Step legacy_memory_files(const ImportRun& run, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    const fs::path memory = folder / "MEMORY.md";
    if (!path_exists(memory) || is_link(memory)) continue;
    auto text = read_text(memory);
    if (!text) return std::unexpected(text.error());
    if (text::is_blank(*text)) continue;
    const std::string name = agent_name(folder);
    const fs::path destination = run.target / "agents" / name / "imported_memory.md";
    // A dry run still reads the file and reports the item below, so its report lists what a real
    // run would import.
    if (!run.dry_run) {
      if (auto written = write_text(destination, *text); !written) return written;
    }
    run.imported(Kind::Memory, name + "/MEMORY.md", path_text(destination));
  }
  return {};
}

// Copies each agent's workspace whole. Files are counted beforehand, both to leave out empty
// workspaces and to give the number in the report, as in "coder/workspace (3 files)".
Step legacy_workspaces(const ImportRun& run, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    const fs::path workspace = folder / "workspace";
    if (is_link(workspace) || !is_folder(workspace)) continue;
    const std::size_t count = count_files(workspace);
    if (count == 0) continue;
    const std::string name = agent_name(folder);
    const fs::path destination = run.target / "agents" / name / "workspace";
    if (!run.dry_run) {
      // A set error code is true, so this branch is taken when the copy failed.
      if (auto failed = copy_dir_recursive(workspace, destination)) {
        return std::unexpected(MigrateError::io(failed));
      }
    }
    run.imported(Kind::Session, name + "/workspace (" + std::to_string(count) + " files)",
                 path_text(destination));
  }
  return {};
}

}  // namespace

// Lists each subfolder as a skipped skill and copies nothing. The listing error isn't examined, so
// a folder that can't be listed doesn't end the import.
void report_skill_folder(const ImportRun& run, const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : list_folder(folder, ec)) {
    if (!is_folder(entry)) continue;
    // It takes package.json together with an index.ts or index.js to count as a Node.js skill;
    // package.json alone is reported as an unknown format.
    const bool node_skill = path_exists(entry / "package.json") &&
                            (path_exists(entry / "index.ts") || path_exists(entry / "index.js"));
    run.skipped(Kind::Skill, name_of(entry),
                node_skill
                    ? "Node.js skill \u2014 run with `marlquin skill install` after migration"
                    : "Unknown skill format");
  }
}

Step migrate_legacy_yaml(const ImportRun& run) {
  // Channels are converted before the configuration because config.toml is written once, with the
  // channels in it.
  auto channels = convert_legacy_channels(run);
  if (!channels) return std::unexpected(channels.error());
  if (auto step = legacy_configuration(run, std::move(*channels)); !step) return step;
  if (auto step = migrate_legacy_agents(run); !step) return step;
  // The folders are listed once, so the memory and workspace steps work on the same set of agents.
  auto folders = agent_folders(run);
  if (!folders) return std::unexpected(folders.error());
  if (auto step = legacy_memory_files(run, *folders); !step) return step;
  if (auto step = legacy_workspaces(run, *folders); !step) return step;
  if (path_exists(run.source / "skills")) {
    report_skill_folder(run, run.source / "skills" / "community");
    report_skill_folder(run, run.source / "skills" / "custom");
  }
  import_logger().info("Legacy YAML migration complete");
  return {};
}

}  // namespace velmiros::migrate
