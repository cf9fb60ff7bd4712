// The curated catalog route.
#include "velmiros/api/vesk_library_routes.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/api/api_error.hpp"
#include "velmiros/kernel/vesk_library/curated_catalog.hpp"

namespace velmiros::api {

Response get_api_vesk_library_curated(const std::shared_ptr<AppState>&, Request& request) {
  auto catalog = nlohmann::json::parse(kernel::CURATED_VESK_CRON_JSON, nullptr, false);
  if (catalog.is_discarded()) {
    return api_error(500, request, "/api/vesk/library/curated", "Embedded catalog invalid",
                     "The curated catalog built into this program does not parse.");
  }
  return Response::json(200, catalog.dump());
}

}  // namespace velmiros::api
