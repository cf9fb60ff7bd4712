// The operator terminal's session routes: list, create, read, change mode, close (or delete
// the archive), snapshot and links.
#include "routes/terminal/terminal_guards.hpp"
#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/api/routes/terminal/terminal_routes.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"

namespace velmiros::api {

struct CreateTerminalSessionRequest {
  std::string agent_id;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> mode;
};
VELMIROS_RECORD(CreateTerminalSessionRequest, agent_id, cols, rows, mode)
inline RecordRules velmiros_record_rules(const CreateTerminalSessionRequest*) {
  return {.required = {"agent_id"}};
}

struct PatchTerminalSessionRequest {
  std::optional<std::string> mode;
};
VELMIROS_RECORD(PatchTerminalSessionRequest, mode)

namespace {

using nlohmann::json;
using terminal::enabled_guard;
using terminal::error_reply;
using terminal::json_reply;
using terminal::loopback_guard;
using terminal::resolve_agent_id;

json session_list(const std::vector<runtime::operator_terminal::OperatorTerminalSessionInfo>& all) {
  json list = json::array();
  for (const auto& info : all) list.push_back(runtime::operator_terminal::to_json(info));
  return list;
}

Response session_not_found(const std::string& id) {
  return error_reply(404, "session_not_found", std::pair{"id", id});
}

}  // namespace

Response get_api_terminal_sessions(const std::shared_ptr<AppState>& state, Request& request) {
  auto query = read_query<OptionalAgentIdQuery>(request.query());
  if (!query) return Response::text(400, query.error().text());
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  if (!query->agent_id)
    return json_reply(200, {{"sessions", session_list(t->manager->live_sessions())}});
  auto agent = resolve_agent_id(*t->core, *query->agent_id);
  if (!agent) return std::move(agent.error());
  return json_reply(200, {{"sessions", session_list(t->manager->list_sessions(*agent))}});
}

Response post_api_terminal_sessions(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = read_api_body<CreateTerminalSessionRequest>(request.headers.first("content-type"),
                                                          request.body);
  if (!body) return Response::text(body.error().status, body.error().text);
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  if (auto refused = loopback_guard(*t->manager, request)) return std::move(*refused);
  auto agent = resolve_agent_id(*t->core, body->agent_id);
  if (!agent) return std::move(agent.error());
  auto entry = t->core->agents().registry().agent_entry_snapshot(*agent);
  if (!entry) return error_reply(404, "agent_not_found");
  if (entry->manifest.terminal.enabled == false) {
    return error_reply(
        503, "operator_terminal_disabled",
        std::pair{"message",
                  "Operator terminal is disabled in config ([terminal].enabled = false)"});
  }
  const std::filesystem::path cwd =
      entry->manifest.workspace.value_or(t->core->config().home_dir / "workspaces");
  const auto mode = t->manager->resolve_terminal_mode(body->mode, entry->manifest.terminal.mode);
  auto info =
      t->manager->spawn_operator_terminal(*agent, cwd, body->cols, body->rows, mode, std::nullopt);
  if (!info)
    return error_reply(400, "create_session_failed", std::pair{"message", info.error().text()});
  return json_reply(200, {{"session", runtime::operator_terminal::to_json(*info)}});
}

Response get_api_terminal_sessions_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string id = request.path_params["id"];
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  auto info = t->manager->get_session_info(id);
  if (!info) return session_not_found(id);
  return json_reply(200, {{"session", runtime::operator_terminal::to_json(*info)}});
}

Response patch_api_terminal_sessions_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string id = request.path_params["id"];
  auto body = read_api_body<PatchTerminalSessionRequest>(request.headers.first("content-type"),
                                                         request.body);
  if (!body) return Response::text(body.error().status, body.error().text);
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  if (body->mode) {
    auto set = t->manager->set_session_mode(
        id, runtime::operator_terminal::parse_terminal_mode(*body->mode));
    if (!set) return error_reply(404, "patch_failed", std::pair{"message", set.error().text()});
  }
  auto info = t->manager->get_session_info(id);
  if (!info) return session_not_found(id);
  return json_reply(200, {{"session", runtime::operator_terminal::to_json(*info)}});
}

Response delete_api_terminal_sessions_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string id = request.path_params["id"];
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  if (auto refused = loopback_guard(*t->manager, request)) return std::move(*refused);
  if (t->manager->close_session(id)) return json_reply(200, {{"ok", true}, {"id", id}});
  auto owner = t->manager->archived_session_agent(id);
  if (!owner) return session_not_found(id);
  if (auto deleted = t->manager->delete_archived_session(*owner, id); !deleted) {
    return error_reply(404, "close_failed", std::pair{"message", deleted.error().text()});
  }
  return json_reply(200, {{"ok", true}, {"id", id}});
}

Response get_api_terminal_sessions_id_snapshot(const std::shared_ptr<AppState>& state,
                                               Request& request) {
  const std::string id = request.path_params["id"];
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  auto snapshot = t->manager->terminal_snapshot(id);
  if (!snapshot)
    return error_reply(404, "snapshot_failed", std::pair{"message", snapshot.error().text()});
  return json_reply(200, {{"snapshot", runtime::operator_terminal::to_json(*snapshot)}});
}

Response get_api_terminal_sessions_id_links(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  const std::string id = request.path_params["id"];
  auto query = read_query<OptionalAgentIdQuery>(request.query());
  if (!query) return Response::text(400, query.error().text());
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  if (!query->agent_id) {
    return error_reply(400, "agent_id_required",
                       std::pair{"message", "Pass ?agent_id= for link detection"});
  }
  auto agent = resolve_agent_id(*t->core, *query->agent_id);
  if (!agent) return std::move(agent.error());
  return json_reply(200, {{"links", t->manager->session_links(id, *agent)}});
}

}  // namespace velmiros::api
