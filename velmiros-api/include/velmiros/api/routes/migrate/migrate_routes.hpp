// The import routes: finding a foreign agent runtime's home on this machine, the inventory of
// a home before an import, and the import itself with its report.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// GET /api/migrate/detect: {"detected", "path", "scan"}; the scan of the home found, if any.
Response get_api_migrate_detect(const std::shared_ptr<AppState>& state, Request& request);
// POST /api/migrate/scan {"path"}: the inventory of that folder; 400 when nothing is there.
Response post_api_migrate_scan(const std::shared_ptr<AppState>& state, Request& request);
// POST /api/migrate {"source", "source_dir", "target_dir", "dry_run"}: the import, run to its
// end within the request; both folders must lie inside the user's home folder.
Response post_api_migrate(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
