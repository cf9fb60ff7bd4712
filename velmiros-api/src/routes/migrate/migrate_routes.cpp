// The import routes over the import of a foreign agent runtime's home (velmiros-migrate): the
// detection of a home, the scan of one, and the import with its report.
#include "velmiros/api/routes/migrate/migrate_routes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/route_bodies.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/migrate/dunmarro/migration.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kImportPath = "/api/migrate";
constexpr std::string_view kScanPath = "/api/migrate/scan";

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
          {"imported", std::move(imported)},
          {"imported_count", imported_count},
          {"skipped", std::move(skipped)},
          {"skipped_count", skipped_count},
          {"warnings", report.warnings},
          {"report_markdown", migrate::render_migration_report(report)}};
}

// The refusal of a folder outside the home, or nothing when both folders lie inside it.
std::optional<Response> check_folders(const Request& request, const MigrateRequest& body) {
  auto home = user_home();
  for (const auto* folder : {&body.source_dir, &body.target_dir}) {
    if (home && inside_home(*home, *folder)) continue;
    const char* field = folder == &body.source_dir ? "source_dir" : "target_dir";
    return api_error(400, request, std::string(kImportPath), "Folder outside the home folder",
                     std::string(field) + " must lie inside the user's home folder: " + *folder,
                     "Import from and into folders below your home folder.");
  }
  return std::nullopt;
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
  std::error_code ec;
  if (!fs::exists(fs::status(body->path, ec))) {
    return api_error(400, request, std::string(kScanPath), "Directory not found",
                     "Path does not exist: " + body->path,
                     "Pass an absolute or relative path to an existing directory.");
  }
  return Response::json(200, dunmarro_scan_json(migrate::scan_dunmarro_home(body->path))
                                 .dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response post_api_migrate(const std::shared_ptr<AppState>&, Request& request) {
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
  return Response::json(200,
                        report_json(*report).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace velmiros::api
