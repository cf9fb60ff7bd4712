// Shared pieces of the agent routes.
#include "routes/agent_route_helpers.hpp"

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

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

Response empty_message(const std::string& request_id, std::string_view path) {
  return api_error(400, request_id, std::string(path), "Empty message",
                   "Message must not be empty.",
                   "Type a message, or attach a file or a voice recording.");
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

Response on_agent_lane(const std::shared_ptr<kernel::Kernel>& core, const kernel::AgentId& id,
                       const Request& request, std::string_view path,
                       std::function<Response(kernel::Kernel&)> work) {
  std::string request_id = request.request_id.value_or("unknown");
  // The agent as the path names it, when the path names the agent.
  std::string id_text = id_param(request);
  if (base::parse_uuid_any_form(id_text) != id) id_text = base::to_string(id);
  std::weak_ptr<kernel::Kernel> weak_core = core;
  return Response::later(
      [weak_core, id, request_id, id_text, path, work = std::move(work)](ReplySink sink) mutable {
        auto refuse = [sink, request_id, id_text, path](kernel::TurnRefusal why) {
          sink(turn_refusal(why, request_id, path, id_text));
        };
        auto core = weak_core.lock();
        if (!core) return refuse(kernel::TurnRefusal::shutting_down);
        auto filed = core->submit_agent_work(
            id,
            [weak_core, sink, refuse, work = std::move(work)](std::stop_token) {
              auto core = weak_core.lock();
              if (!core) return refuse(kernel::TurnRefusal::shutting_down);
              sink(work(*core));
            },
            [refuse] { refuse(kernel::TurnRefusal::shutting_down); });
        if (!filed) refuse(filed.error());
      });
}

bool dev_infer_session_requested(const Request& request) {
  auto value = query_param(request, "dev_infer_session");
  if (!value) return false;
  const std::string v = text::to_ascii_lower(text::trim_white_space(*value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace velmiros::api::routes
