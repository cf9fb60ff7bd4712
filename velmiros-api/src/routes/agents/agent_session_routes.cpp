// An agent's sessions over HTTP: the list with the current one marked, one session found by its
// label, switching, reset, compaction and clearing the whole history. Each handler checks its
// path and awaits one kernel operation; the kernel does the work and its own locking.
#include "velmiros/api/routes/agents/agent_session_routes.hpp"

#include <functional>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/memory/sessions/session.hpp"

namespace velmiros::api {
namespace {

using routes::kByLabelPath;
using routes::kHistoryPath;
using routes::kResetPath;
using routes::kSessionsPath;
using routes::kSwitchPath;
using routes::on_agent_lane;

constexpr std::string_view kCompactPath = "/api/agents/:id/session/compact";

Response status_ok(std::string message) {
  nlohmann::json body = {{"message", std::move(message)}, {"status", "ok"}};
  return Response::json(200, body.dump());
}

std::string param(const Request& request, std::string_view name) {
  auto it = request.path_params.find(name);
  return it == request.path_params.end() ? std::string() : it->second;
}

}  // namespace

Response get_api_agents_id_sessions(const std::shared_ptr<AppState>& state, Request& request) {
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kSessionsPath);
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kSessionsPath);
  auto sessions = core->agent_session_summaries(*id);
  if (!sessions) return routes::kernel_error_response(request, kSessionsPath, sessions.error());
  nlohmann::json body = {{"sessions", std::move(*sessions)}};
  return Response::json(200, body.dump());
}

Response get_api_agents_id_sessions_by_label(const std::shared_ptr<AppState>& state,
                                             Request& request) {
  const std::string& id_text = routes::id_param(request);
  const std::string label = param(request, "label");
  auto core = routes::kernel_of(state);
  std::optional<kernel::AgentId> id = base::parse_uuid_any_form(id_text);
  if (!id && core) {
    if (auto entry = core->agents().registry().find_agent_entry_by_name(id_text)) id = entry->id;
  }
  if (!id) {
    return api_error(404, request, std::string(kByLabelPath), "Agent not found",
                     "No agent matches UUID or name '" + id_text + "'.",
                     "Use GET /api/agents or pass a valid agent id.");
  }
  if (!core) return routes::kernel_gone_response(request, kByLabelPath);
  auto session = core->memory()->sessions().find_session_by_label(*id, label);
  if (!session) {
    return routes::kernel_error_response(request, kByLabelPath,
                                         kernel::from_memory_error(session.error()));
  }
  if (!*session) {
    return api_error(404, request, std::string(kByLabelPath), "Session not found",
                     "No session with label '" + label + "' for this agent.",
                     "List sessions with GET /api/sessions.");
  }
  const auto& s = **session;
  nlohmann::json body = {{"agent_id", base::to_string(s.agent_id)},
                         {"label", s.label ? nlohmann::json(*s.label) : nlohmann::json(nullptr)},
                         {"message_count", s.messages.size()},
                         {"session_id", base::to_string(s.id)}};
  return Response::json(200, body.dump());
}

Response post_api_agents_id_sessions_switch(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kSwitchPath);
  auto session_id = base::parse_uuid_any_form(param(request, "session_id"));
  if (!session_id) {
    return api_error(400, request, std::string(kSwitchPath), "Invalid session ID",
                     "session_id must be a valid UUID.",
                     "Use GET /api/agents/:id/sessions to list sessions.");
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kSwitchPath);
  if (auto switched = core->agents().switch_session(*id, *session_id); !switched) {
    return routes::kernel_error_response(request, kSwitchPath, switched.error());
  }
  return status_ok("Session switched");
}

Response post_api_agents_id_session_reset(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kResetPath);
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kResetPath);
  const std::string request_id = request.request_id.value_or("unknown");
  return on_agent_lane(core, *id, request, kResetPath, [id = *id, request_id](kernel::Kernel& k) {
    if (auto reset = k.reset_agent_session(id); !reset) {
      return routes::kernel_error_response(request_id, kResetPath, reset.error());
    }
    return status_ok("Session reset");
  });
}

Response post_api_agents_id_session_compact(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kCompactPath);
  auto failed = [&](std::string detail) {
    return api_error(500, request, std::string(kCompactPath), "Session compaction failed",
                     std::move(detail), "Check LLM provider and session size.");
  };
  auto core = routes::kernel_of(state);
  if (!core) return failed(std::string(routes::kKernelGone));
  const std::string request_id = request.request_id.value_or("unknown");
  return on_agent_lane(core, *id, request, kCompactPath, [id = *id, request_id](kernel::Kernel& k) {
    auto report = k.compact_agent_session(id);
    if (!report) {
      return api_error(500, request_id, std::string(kCompactPath), "Session compaction failed",
                       report.error().text(), "Check LLM provider and session size.");
    }
    return status_ok(std::move(*report));
  });
}

Response delete_api_agents_id_history(const std::shared_ptr<AppState>& state, Request& request) {
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kHistoryPath);
  auto core = routes::kernel_of(state);
  if (!core || !core->agents().registry().agent_entry_snapshot(*id)) {
    return routes::agent_not_registered(request, kHistoryPath);
  }
  const std::string request_id = request.request_id.value_or("unknown");
  return on_agent_lane(core, *id, request, kHistoryPath, [id = *id, request_id](kernel::Kernel& k) {
    if (auto cleared = k.clear_agent_history(id); !cleared) {
      return routes::kernel_error_response(request_id, kHistoryPath, cleared.error());
    }
    return status_ok("All history cleared");
  });
}

}  // namespace velmiros::api
