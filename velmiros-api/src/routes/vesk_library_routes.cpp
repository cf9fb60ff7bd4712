// The curated catalog and skill-draft routes.
#include "velmiros/api/vesk_library_routes.hpp"

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills_staging/skill_drafts.hpp"
#include "velmiros/kernel/vesk_library/curated_catalog.hpp"
#include "velmiros/kernel/vesk_library/library_files.hpp"
#include "velmiros/types/learning_frame.hpp"

namespace velmiros::api {

Response get_api_vesk_library_curated(const std::shared_ptr<AppState>&, Request& request) {
  auto catalog = nlohmann::json::parse(kernel::CURATED_VESK_CRON_JSON, nullptr, false);
  if (catalog.is_discarded()) {
    return api_error(500, request, "/api/vesk/library/curated", "Embedded catalog invalid",
                     "The curated catalog built into this program does not parse.");
  }
  return Response::json(200, catalog.dump());
}

Response post_api_vesk_library_register_curated(const std::shared_ptr<AppState>& state,
                                                Request& request) {
  constexpr std::string_view kPath = "/api/vesk/library/register-curated";
  auto core = routes::kernel_of(state);
  if (!core) {
    return api_error(503, request, std::string(kPath), "Registration failed",
                     "The kernel is not available.");
  }
  // No program files are embedded in this build, so none are written.
  const std::size_t written = 0;
  if (auto pointers = kernel::write_library_pointer_files(core->config().home_dir); !pointers) {
    base::log(base::LogLevel::warn, "velmiros_api::routes",
              "VESK library pointer files (register-curated): " + pointers.error());
  }
  auto synced = kernel::sync_curated_vesk_cron(*core);
  if (!synced) {
    return api_error(500, request, std::string(kPath), "Registration failed", synced.error());
  }
  return Response::json(200, nlohmann::json{{"embedded_programs_written", written}}.dump());
}

Response post_api_learning_skill_draft(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/learning/skill-draft";
  auto body = json_body_value(request);
  if (!body) return body.error();
  auto frame = types::read_learning_frame(*body);
  if (!frame) {
    return Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + frame.error());
  }
  auto core = routes::kernel_of(state);
  if (!core) {
    return api_error(503, request, std::string(kPath), "Draft write failed",
                     "The kernel is not available.");
  }
  // A frame that fails its check is the client's fault; a file that cannot be written is ours.
  if (auto refused = types::validate_learning_frame(*frame)) {
    return api_error(400, request, std::string(kPath), "Draft write failed", refused->text());
  }
  auto path = kernel::capture_learning_frame(core->config().home_dir, *frame);
  if (!path) {
    return api_error(500, request, std::string(kPath), "Draft write failed", path.error());
  }
  return Response::json(200, nlohmann::json{{"path", path->string()}}.dump());
}

}  // namespace velmiros::api
