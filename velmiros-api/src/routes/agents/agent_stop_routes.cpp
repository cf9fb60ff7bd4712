// Stopping the turn an agent runs now, and deleting an agent. Deletion leaves the agent's
// workspace on disk: its identity files and `agent.toml` stay where they are.
#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/routes/agents/agent_session_routes.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

using routes::kDeletePath;
using routes::kStopPath;

void log_kill_agent_failed(std::string_view id_text, std::string_view error) {
  logger().warn("kill_agent failed for " + std::string(id_text) + ": " + std::string(error));
}

}  // namespace

Response post_api_agents_id_stop(const std::shared_ptr<AppState>& state, Request& request) {
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kStopPath);
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kStopPath);
  const bool cancelled = core->agents().cancel_agent_run(*id);
  nlohmann::json body = {{"message", cancelled ? "Run cancelled" : "No active run"},
                         {"status", "ok"}};
  return Response::json(200, body.dump());
}

Response delete_api_agents_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& id_text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return routes::invalid_agent_id(request, kDeletePath);
  auto core = routes::kernel_of(state);
  auto killed = core ? core->agents().kill_agent(*id)
                     : kernel::KernelOpResult<void>(std::unexpected(
                           kernel::KernelError::of(kernel::KernelErrorKind::ShuttingDown)));
  if (!killed) {
    log_kill_agent_failed(id_text, killed.error().text());
    return routes::kernel_error_response(request, kDeletePath, killed.error());
  }
  nlohmann::json body = {{"agent_id", id_text}, {"status", "killed"}};
  return Response::json(200, body.dump());
}

}  // namespace velmiros::api
