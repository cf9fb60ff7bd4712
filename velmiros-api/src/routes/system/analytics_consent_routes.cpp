// GET and PUT /api/analytics/consent: whether the user has switched product analytics on.
#include "routes/agent_request_records.hpp"
#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/analytics/analytics_consent.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

}  // namespace

Response get_api_analytics_consent(const std::shared_ptr<AppState>& state, Request&) {
  const bool enabled = analytics_enabled_by_user(state->kernel->config->home_dir);
  return json_reply(200, nlohmann::json{{"enabled", enabled}});
}

Response put_api_analytics_consent(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<AnalyticsConsent>(request);
  if (!body) return std::move(body.error());
  if (auto saved = save_analytics_consent(state->kernel->config->home_dir, *body); !saved) {
    logger().warn("Failed to save the analytics consent: " + saved.error().text());
    return json_reply(500, nlohmann::json{{"error", saved.error().text()}});
  }
  return json_reply(200, nlohmann::json{{"enabled", body->enabled}});
}

}  // namespace velmiros::api
