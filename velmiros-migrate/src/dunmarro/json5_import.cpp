// The import of a home with a JSON5 configuration: configuration and channels, agents, memory
// files, workspaces, sessions and the settings that are not carried over, in that order.
#include <set>

#include "dunmarro/import_steps.hpp"
#include "velmiros/migrate/dunmarro/import_rules.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::migrate {
namespace {

using Kind = MigrateReportItemKind;

constexpr std::string_view kDefaultProvider = "anthropic";
constexpr std::string_view kDefaultModel = "claude-sonnet-4-20250514";

// The model the source's agent defaults name; nothing when they name none.
std::optional<std::string> default_model_reference(const DunmarroRoot& root) {
  if (!root.agents || !root.agents->defaults || !root.agents->defaults->model) return std::nullopt;
  const auto& model = *root.agents->defaults->model;
  return model.simple ? model.simple : model.primary;
}

ResolvedModelRef default_model(const DunmarroRoot& root) {
  const std::optional<std::string> reference = default_model_reference(root);
  if (!reference) return {std::string(kDefaultProvider), std::string(kDefaultModel), std::nullopt};
  const JsonMap* providers =
      root.models && root.models->providers ? &*root.models->providers : nullptr;
  return resolve_model_ref(*reference, providers);
}

// One MEMORY.md copied as the agent's imported memory; a file holding only white space is not.
Step import_memory_file(const ImportRun& run, const fs::path& folder, const std::string& name) {
  const fs::path memory = folder / "MEMORY.md";
  // A linked memory file could be any file of this machine: it is not read.
  if (!path_exists(memory) || is_link(memory)) return {};
  auto text = read_text(memory);
  if (!text) return std::unexpected(text.error());
  if (text::is_blank(*text)) return {};
  const fs::path destination = run.target / "agents" / name / "imported_memory.md";
  if (!run.dry_run) {
    if (auto written = write_text(destination, *text); !written) return written;
  }
  run.imported(Kind::Memory, name + "/MEMORY.md", path_text(destination));
  return {};
}

Step import_memory_files(const ImportRun& run) {
  std::set<std::string> imported;
  for (const char* pass : {"memory", "agents"}) {
    std::error_code ec;
    auto entries = list_folder(run.source / pass, ec);
    if (ec) continue;
    const bool first = std::string_view(pass) == "memory";
    for (const auto& entry : entries) {
      if (is_link(entry) || !is_folder(entry)) continue;
      const std::string name = name_of(entry);
      if (!first && imported.contains(name)) continue;
      if (auto step = import_memory_file(run, entry, name); !step) return step;
      if (first) imported.insert(name);
    }
  }
  return {};
}

struct UnmigratedCheck {
  bool holds;
  Kind kind;
  std::string name;
  std::string_view reason;
};

}  // namespace

void report_unmigrated_settings(const ImportRun& run, const DunmarroRoot& root) {
  const std::size_t skills = root.skills && root.skills->entries ? root.skills->entries->size() : 0;
  const UnmigratedCheck checks[] = {
      {root.cron.has_value(), Kind::Config, "cron",
       "Cron job scheduling not yet supported \u2014 use Marlquin's ScheduleMode::Periodic "
       "instead"},
      {root.hooks.has_value(), Kind::Config, "hooks",
       "Webhook hooks not supported \u2014 use Marlquin's event system instead"},
      {root.auth && root.auth->profiles, Kind::Config, "auth-profiles",
       "Auth profiles (API keys, OAuth tokens) not migrated for security \u2014 set env vars "
       "manually"},
      {skills > 0, Kind::Skill, std::to_string(skills) + " skill entries",
       "Skills must be reinstalled via `marlquin skill install`"},
      {path_exists(run.source / "cron" / "cron-store.json"), Kind::Config, "cron-store.json",
       "Cron run state not portable"},
      {path_exists(run.source / "memory-search" / "index.db"), Kind::Memory,
       "memory-search/index.db",
       "SQLite vector index not portable \u2014 Marlquin will rebuild embeddings"},
      {path_exists(run.source / "auth-profiles.json"), Kind::Config, "auth-profiles.json",
       "Credential file not migrated for security \u2014 set API keys as env vars"},
      {root.session.has_value(), Kind::Config, "session",
       "Session scope config differs \u2014 Marlquin uses per-agent sessions by default"},
      {root.memory.has_value(), Kind::Config, "memory",
       "Memory backend config not migrated \u2014 Marlquin uses SQLite with vector embeddings"},
  };
  for (const auto& check : checks) {
    if (check.holds) run.skipped(check.kind, check.name, std::string(check.reason));
  }
}

Step import_workspaces(const ImportRun& run) {
  auto import_one = [&run](const fs::path& workspace, const std::string& agent) -> Step {
    const std::size_t count = count_files(workspace);
    if (count == 0) return {};
    const fs::path destination = run.target / "agents" / agent / "workspace";
    if (!run.dry_run) {
      if (auto failed = copy_dir_recursive(workspace, destination)) {
        return std::unexpected(MigrateError::io(failed));
      }
    }
    run.imported(Kind::Session, agent + "/workspace (" + std::to_string(count) + " files)",
                 path_text(destination));
    return {};
  };
  std::error_code ec;
  for (const auto& entry : list_folder(run.source / "workspaces", ec)) {
    if (is_link(entry) || !is_folder(entry)) continue;
    if (auto step = import_one(entry, name_of(entry)); !step) return step;
  }
  ec.clear();
  for (const auto& entry : list_folder(run.source / "agents", ec)) {
    if (is_link(entry) || !is_folder(entry)) continue;
    const fs::path workspace = entry / "workspace";
    if (is_link(workspace) || !is_folder(workspace)) continue;
    if (auto step = import_one(workspace, name_of(entry)); !step) return step;
  }
  return {};
}

Step migrate_sessions(const ImportRun& run) {
  const fs::path sessions = run.source / "sessions";
  if (!path_exists(sessions)) return {};
  const fs::path destination = run.target / "imported_sessions";
  std::int32_t count = 0;
  std::error_code ec;
  for (const auto& entry : list_folder(sessions, ec)) {
    if (is_link(entry) || !path_exists(entry) || is_folder(entry)) continue;
    const std::string name = name_of(entry);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") continue;
    if (!run.dry_run) {
      std::error_code copy_ec;
      fs::create_directories(destination, copy_ec);
      if (!copy_ec) {
        const fs::path target = destination / name;
        if (is_link(target)) fs::remove(target, copy_ec);
        fs::copy_file(entry, target, fs::copy_options::overwrite_existing, copy_ec);
      }
      if (copy_ec) return std::unexpected(MigrateError::io(copy_ec));
    }
    ++count;
  }
  if (count > 0) {
    run.imported(Kind::Session, std::to_string(count) + " session files", path_text(destination));
    import_logger().info("Migrated " + std::to_string(count) + " session files");
  }
  return {};
}

Step migrate_json5_config(const ImportRun& run) {
  auto file = find_source_config(run.source);
  if (!file) {
    return std::unexpected(
        MigrateError{MigrateErrorKind::ConfigParse, "No dunmarro.json found in workspace"});
  }
  auto text = read_text(*file);
  if (!text) return std::unexpected(text.error());
  auto root = read_dunmarro_root(*text);
  // The reader's message alone follows the path: the error's place is not part of this text.
  if (!root) {
    return std::unexpected(
        MigrateError{MigrateErrorKind::Json5Parse, path_text(*file) + ": " + root.error().message});
  }
  const ResolvedModelRef model = default_model(*root);
  MigratedConfig config;
  config.default_model = {model.provider, model.model, api_key_env_for_provider(model.provider),
                          model.base_url};
  config.default_model_from_source = default_model_reference(*root).has_value();
  config.channels = convert_dunmarro_channels(run, *root);
  if (auto written = write_config_file(run, config); !written) return written;
  run.imported(Kind::Config, "dunmarro.json", path_text(run.target / "config.toml"));
  if (model.base_url) {
    warn_key_travels(run, "The default model", *model.base_url, config.default_model.api_key_env);
  }
  import_logger().info("Migrated dunmarro.json -> config.toml");
  if (auto step = convert_dunmarro_agents(run, *root); !step) return step;
  if (auto step = import_memory_files(run); !step) return step;
  if (auto step = import_workspaces(run); !step) return step;
  if (auto step = migrate_sessions(run); !step) return step;
  report_unmigrated_settings(run, *root);
  import_logger().info("JSON5 migration complete");
  return {};
}

}  // namespace velmiros::migrate
