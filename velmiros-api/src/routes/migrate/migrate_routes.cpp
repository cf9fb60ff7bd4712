// The import routes over the import of a foreign agent runtime's home (velmiros-migrate): the
// detection of a home, the scan of one, and the import with its report.
#include "velmiros/api/routes/migrate/migrate_routes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/channel_bridge_control.hpp"
#include "velmiros/api/routes/route_bodies.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_names.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/migrate/dunmarro/migration.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kImportPath = "/api/migrate";
constexpr std::string_view kScanPath = "/api/migrate/scan";

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

// The user's profile folder: HOME, else the account's home folder.
std::optional<fs::path> user_home() {
  if (auto home = base::process_env().get("HOME"); home && !home->empty()) return fs::path(*home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

// Whether the folder, links resolved as far as it exists, lies inside the home folder.
bool inside_home(const fs::path& home, const std::string& folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(home, ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  const fs::path rel = resolved.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

Json dunmarro_scan_json(const migrate::MigrateScanResult& scan) {
  Json agents = Json::array();
  for (const auto& a : scan.agents) {
    agents.push_back({{"name", a.name},
                      {"description", a.description},
                      {"provider", a.provider},
                      {"model", a.model},
                      {"tool_count", a.tool_count},
                      {"has_memory", a.has_memory},
                      {"has_sessions", a.has_sessions},
                      {"has_workspace", a.has_workspace}});
  }
  return {{"path", scan.path},           {"has_config", scan.has_config},
          {"agents", std::move(agents)}, {"channels", scan.channels},
          {"skills", scan.skills},       {"has_memory", scan.has_memory}};
}

Json report_json(const migrate::MigrationReport& report) {
  Json imported = Json::array();
  for (const auto& item : report.imported) {
    imported.push_back({{"kind", migrate::display_migrate_report_item_kind(item.kind)},
                        {"name", item.name},
                        {"destination", item.destination}});
  }
  Json skipped = Json::array();
  for (const auto& item : report.skipped) {
    skipped.push_back({{"kind", migrate::display_migrate_report_item_kind(item.kind)},
                       {"name", item.name},
                       {"reason", item.reason}});
  }
  const auto imported_count = imported.size();
  const auto skipped_count = skipped.size();
  return {{"status", "completed"},
          {"dry_run", report.dry_run},
          {"config_set", report.config_set},
          {"config_kept", report.config_kept},
          {"imported", std::move(imported)},
          {"imported_count", imported_count},
          {"skipped", std::move(skipped)},
          {"skipped_count", skipped_count},
          {"warnings", report.warnings},
          {"report_markdown", migrate::render_migration_report(report)}};
}

// The refusal of a folder outside the home on the route at `route`, or nothing when it lies
// inside; `field` names the body member that gave it.
std::optional<Response> check_folder(const Request& request, std::string_view route,
                                     std::string_view field, const std::string& folder) {
  if (auto home = user_home(); home && inside_home(*home, folder)) return std::nullopt;
  return api_error(400, request, std::string(route), "Folder outside the home folder",
                   std::string(field) + " must lie inside the user's home folder: " + folder,
                   "Import from and into folders below your home folder.");
}

// The refusal of a folder outside the home, or nothing when both folders lie inside it.
std::optional<Response> check_folders(const Request& request, const MigrateRequest& body) {
  if (auto refused = check_folder(request, kImportPath, "source_dir", body.source_dir)) {
    return refused;
  }
  return check_folder(request, kImportPath, "target_dir", body.target_dir);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path left = fs::weakly_canonical(fs::absolute(a, ec), ec);
  if (ec) return false;
  const fs::path right = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return !ec && left == right;
}

// Starts one imported agent from the manifest the import wrote; the reason when it cannot.
std::optional<std::string> spawn_imported_agent(kernel::Kernel& core, const AppState& state,
                                                const std::string& file) {
  auto text = base::read_whole_file(file);
  if (!text) return "its manifest could not be read";
  auto manifest = types::parse_agent_manifest_toml(*text);
  if (!manifest) return "its manifest does not read: " + manifest.error().toml_text();
  auto valid = kernel::validate_agent_name(manifest->name);
  if (valid) valid = kernel::check_client_manifest(*manifest, core.config());
  if (!valid) return valid.error().message;
  const std::string name = manifest->name;
  auto id = core.agents().spawn_agent(std::move(*manifest));
  if (!id) return id.error().text();
  if (state.channels) state.channels->announce_agent(name, *id);
  logger().info("Imported agent started", {{"agent", name}});
  return std::nullopt;
}

// An import into the daemon's own home starts the agents it wrote, which the store then brings
// back at every start; written elsewhere they stay manifests until a daemon there starts them.
void start_imported_agents(const std::shared_ptr<AppState>& state, migrate::MigrationReport& report,
                           const std::string& target) {
  auto core = routes::kernel_of(state);
  if (!core) return;
  const bool own_home = same_folder(target, core->config().home_dir);
  for (const auto& item : report.imported) {
    if (item.kind != migrate::MigrateReportItemKind::Agent) continue;
    if (!own_home) {
      report.warnings.push_back("Agent '" + item.name + "' was imported into " + target +
                                ", not this daemon's home: it runs once a daemon there starts "
                                "it from its manifest (the Agents page, template " +
                                item.name + ")");
      continue;
    }
    if (auto refused = spawn_imported_agent(*core, *state, item.destination)) {
      report.warnings.push_back("Agent '" + item.name +
                                "' was imported but not started: " + *refused);
    }
  }
}

}  // namespace

Response get_api_migrate_detect(const std::shared_ptr<AppState>&, Request&) {
  migrate::HomeLookup lookup{
      .variable = [](std::string_view name) { return base::process_env().get(std::string(name)); },
      .profile_dir = user_home()};
  auto found = migrate::detect_dunmarro_home(lookup);
  if (!found) {
    return Response::json(200, Json{{"detected", false}, {"path", nullptr}, {"scan", nullptr}}.dump(
                                   -1, ' ', false, Json::error_handler_t::replace));
  }
  Json reply{{"detected", true},
             {"path", text::to_valid_utf8(found->native())},
             {"scan", dunmarro_scan_json(migrate::scan_dunmarro_home(*found))}};
  return Response::json(200, reply.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response post_api_migrate_scan(const std::shared_ptr<AppState>&, Request& request) {
  auto body = routes::read_body<MigrateScanRequest>(request);
  if (!body) return std::move(body.error());
  // A scan reads the folder's configuration and lists what lies in it: it keeps to the same
  // folders as the import, and says nothing of what exists outside them.
  if (auto refused = check_folder(request, kScanPath, "path", body->path)) {
    return std::move(*refused);
  }
  std::error_code ec;
  if (!fs::exists(fs::status(body->path, ec))) {
    return api_error(400, request, std::string(kScanPath), "Directory not found",
                     "Path does not exist: " + body->path,
                     "Pass an absolute or relative path to an existing directory.");
  }
  return Response::json(200, dunmarro_scan_json(migrate::scan_dunmarro_home(body->path))
                                 .dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response post_api_migrate(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<MigrateRequest>(request);
  if (!body) return std::move(body.error());
  auto source = migrate::migrate_source_from_text(body->source);
  if (!source) {
    return api_error(
        400, request, std::string(kImportPath), "Unknown migration source",
        "Unknown source '" + body->source + "'. Use 'dunmarro', 'langchain', or 'autogpt'.");
  }
  if (*source == migrate::MigrateSource::Dunmarro) {
    if (auto refused = check_folders(request, *body)) return std::move(*refused);
  }
  auto report = migrate::migrate({.source = *source,
                                  .source_dir = body->source_dir,
                                  .target_dir = body->target_dir,
                                  .dry_run = body->dry_run});
  if (!report) {
    // A file of the source that the import will not read is the caller's to replace; every
    // other failure is the import's own.
    if (report.error().kind == migrate::MigrateErrorKind::RefusedFile) {
      return api_error(400, request, std::string(kImportPath), "Source file refused",
                       report.error().text(),
                       "Replace the named file with a regular file, or leave it out of "
                       "source_dir.");
    }
    return api_error(500, request, std::string(kImportPath), "Migration failed",
                     report.error().text(), "Check source_dir/target_dir permissions and logs.");
  }
  if (!report->dry_run) {
    const std::size_t warnings = report->warnings.size();
    start_imported_agents(state, *report, body->target_dir);
    // The report file holds what the reply holds, the start's warnings included.
    if (report->warnings.size() != warnings) migrate::write_migration_report(*report);
  }
  return Response::json(200,
                        report_json(*report).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace velmiros::api
