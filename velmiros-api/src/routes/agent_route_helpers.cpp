// Shared pieces of the agent routes.
#include "routes/agent_route_helpers.hpp"

#include "velmiros/api/api_error.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api::routes {

std::shared_ptr<kernel::Kernel> kernel_of(const std::shared_ptr<AppState>& state) {
  return state && state->kernel ? state->kernel->core.lock() : nullptr;
}

bool valid_template_name(std::string_view name) {
  if (name.empty() || !text::is_valid_utf8(name)) return false;
  auto parts = text::split_at_non_word(name);
  return parts.size() == 1 && parts.front().size() == name.size();
}

const std::string& id_param(const Request& request) {
  static const std::string none;
  auto it = request.path_params.find("id");
  return it == request.path_params.end() ? none : it->second;
}

Response invalid_agent_id(const Request& request, std::string_view path, bool hint) {
  return api_error(400, request, std::string(path), "Invalid agent ID",
                   "Agent id must be a valid UUID.",
                   hint ? std::optional<std::string>(kListIdsHint) : std::nullopt);
}

Response agent_not_registered(const Request& request, std::string_view path,
                              std::optional<std::string> hint) {
  return api_error(404, request, std::string(path), "Agent not found",
                   "No agent registered for id " + id_param(request) + ".", std::move(hint));
}

std::expected<RegisteredAgent, Response> registered_agent(const std::shared_ptr<AppState>& state,
                                                          const Request& request,
                                                          std::string_view path) {
  auto id = base::parse_uuid_any_form(id_param(request));
  if (!id) return std::unexpected(invalid_agent_id(request, path));
  auto core = kernel_of(state);
  auto entry = core ? core->agents().registry().agent_entry_snapshot(*id) : std::nullopt;
  if (!entry) return std::unexpected(agent_not_registered(request, path));
  return RegisteredAgent{*id, std::move(*entry), std::move(core)};
}

Response turn_refusal(kernel::TurnRefusal refusal, const std::string& request_id,
                      std::string_view path, std::string_view id_text) {
  if (refusal == kernel::TurnRefusal::queue_full) {
    return api_error(429, request_id, std::string(path), "Agent busy",
                     "Agent " + std::string(id_text) + " already holds " +
                         std::to_string(kernel::kTurnQueueLimit) + " messages waiting or running.",
                     "Wait for the agent's replies, then send again.");
  }
  return api_error(503, request_id, std::string(path), "Daemon shutting down",
                   "The daemon is shutting down; the request was not carried out.",
                   "Send it again once the daemon is running.");
}

}  // namespace velmiros::api::routes
