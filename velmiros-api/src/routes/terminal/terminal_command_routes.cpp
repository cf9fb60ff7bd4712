// The operator's review of the commands agents propose for a terminal (propose, list, approve,
// reject) and an agent's background jobs: its terminal sessions and long-running processes.
#include <chrono>

#include "routes/terminal/terminal_guards.hpp"
#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/api/routes/terminal/terminal_routes.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"

namespace velmiros::api {

struct ProposeCommandRequest {
  std::string command;
  std::optional<std::string> rationale;
  std::string agent_id;
};
VELMIROS_RECORD(ProposeCommandRequest, command, rationale, agent_id)
inline RecordRules velmiros_record_rules(const ProposeCommandRequest*) {
  return {.required = {"command", "agent_id"}};
}

namespace {

using nlohmann::json;
using runtime::operator_terminal::AgentCommandProposal;
using runtime::operator_terminal::TerminalError;
using terminal::enabled_guard;
using terminal::error_reply;
using terminal::json_reply;
using terminal::loopback_guard;
using terminal::resolve_agent_id;

constexpr std::string_view kExecuteNote =
    "PTY execution requires [terminal.agent_write].mode = \"execute_on_approve\"";

json proposal_list(const std::vector<AgentCommandProposal>& proposals) {
  json list = json::array();
  for (const auto& p : proposals) list.push_back(runtime::operator_terminal::to_json(p));
  return list;
}

// Whole milliseconds; 0 when the clock did not advance.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An executed command cannot be approved again or taken back; any other failure is an unknown
// proposal.
Response status_refusal(std::string_view code, const TerminalError& error) {
  const int status =
      error.kind == runtime::operator_terminal::TerminalErrorKind::Conflict ? 409 : 404;
  return error_reply(status, code, std::pair{"message", error.text()});
}

}  // namespace

Response post_api_terminal_sessions_id_agent_commands(const std::shared_ptr<AppState>& state,
                                                      Request& request) {
  const std::string session = request.path_params["id"];
  auto body =
      read_api_body<ProposeCommandRequest>(request.headers.first("content-type"), request.body);
  if (!body) return Response::text(body.error().status, body.error().text);
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  auto agent = resolve_agent_id(*t->core, body->agent_id);
  if (!agent) return std::move(agent.error());
  auto proposal =
      t->manager->propose_command(session, *agent, body->command, std::move(body->rationale));
  if (!proposal) {
    return error_reply(400, "agent_write_disabled", std::pair{"message", proposal.error().text()});
  }
  terminal::emit_proposal_event(*t, proposal->id, "proposed", std::nullopt, std::nullopt);
  return json_reply(200, {{"proposal", runtime::operator_terminal::to_json(*proposal)}});
}

Response get_api_terminal_sessions_id_agent_commands(const std::shared_ptr<AppState>& state,
                                                     Request& request) {
  const std::string session = request.path_params["id"];
  auto query = read_query<OptionalAgentIdQuery>(request.query());
  if (!query) return Response::text(400, query.error().text());
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  std::vector<AgentCommandProposal> list;
  if (query->agent_id) {
    auto agent = resolve_agent_id(*t->core, *query->agent_id);
    if (!agent) return std::move(agent.error());
    list = t->manager->list_agent_proposals(*agent);
  } else {
    list = t->manager->all_proposals();
    std::erase_if(list, [&](const AgentCommandProposal& p) { return p.session_id != session; });
  }
  return json_reply(200, {{"proposals", proposal_list(list)}});
}

Response get_api_terminal_proposals(const std::shared_ptr<AppState>& state, Request& request) {
  auto query = read_query<OptionalAgentIdQuery>(request.query());
  if (!query) return Response::text(400, query.error().text());
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  std::vector<AgentCommandProposal> list;
  if (query->agent_id) {
    auto agent = resolve_agent_id(*t->core, *query->agent_id);
    if (!agent) return std::move(agent.error());
    list = t->manager->list_agent_proposals(*agent);
  } else {
    list = t->manager->all_proposals();
  }
  std::erase_if(list, [](const AgentCommandProposal& p) { return p.status != "pending"; });
  return json_reply(200, {{"proposals", proposal_list(list)}});
}

Response post_api_terminal_proposal_approve(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  const std::string id = request.path_params["cmd_id"];
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  if (auto refused = loopback_guard(*t->manager, request)) return std::move(*refused);
  const auto start = std::chrono::steady_clock::now();
  if (auto set = t->manager->set_proposal_status(id, "approved"); !set) {
    return status_refusal("approve_failed", set.error());
  }
  const std::uint64_t duration = elapsed_ms(start);
  if (t->manager->config().agent_write.mode != "execute_on_approve") {
    terminal::emit_proposal_event(*t, id, "approved", duration, std::nullopt);
    return json_reply(200, {{"executed", false},
                            {"id", id},
                            {"note", kExecuteNote},
                            {"ok", true},
                            {"status", "approved"}});
  }
  auto executed = t->manager->execute_approved_proposal(id);
  if (executed) {
    terminal::emit_proposal_event(*t, id, "executed", duration, std::nullopt);
    return json_reply(200,
                      {{"executed", true}, {"id", id}, {"ok", true}, {"status", executed->status}});
  }
  terminal::emit_proposal_event(*t, id, "approved", duration, executed.error().text());
  return json_reply(200, {{"executed", false},
                          {"execution_error", executed.error().text()},
                          {"id", id},
                          {"ok", true},
                          {"status", "approved"}});
}

Response post_api_terminal_proposal_reject(const std::shared_ptr<AppState>& state,
                                           Request& request) {
  const std::string id = request.path_params["cmd_id"];
  auto t = enabled_guard(state);
  if (!t) return std::move(t.error());
  if (auto set = t->manager->set_proposal_status(id, "rejected"); !set) {
    return status_refusal("reject_failed", set.error());
  }
  terminal::emit_proposal_event(*t, id, "rejected", std::nullopt, std::nullopt);
  return json_reply(200, {{"id", id}, {"ok", true}, {"status", "rejected"}});
}

Response get_api_agents_id_background_jobs(const std::shared_ptr<AppState>& state,
                                           Request& request) {
  const std::string text = request.path_params["id"];
  auto core = state->kernel->core.lock();
  if (!core) return error_reply(404, "agent_not_found", std::pair{"agent_id", text});
  auto agent = resolve_agent_id(*core, text);
  if (!agent) return std::move(agent.error());
  auto entry = core->agents().registry().agent_entry_snapshot(*agent);
  if (!entry) return error_reply(404, "agent_not_found", std::pair{"agent_id", text});
  json sessions = json::array();
  const auto& manager = core->operator_terminal();
  if (manager && entry->manifest.terminal.enabled != false && manager->config().enabled) {
    for (const auto& s : manager->list_sessions(*agent)) {
      const std::string state_word = s.archived ? "archived" : s.alive ? "live" : "ended";
      sessions.push_back({{"alive", s.alive},
                          {"archived", s.archived},
                          {"command", s.shell + " (" + state_word + ")"},
                          {"id", s.id},
                          {"kind", "operator_terminal"},
                          {"mode", s.mode},
                          {"session_id", s.id},
                          {"uptime_secs", nullptr}});
    }
  }
  json processes = json::array();
  if (const auto& process_manager = core->process_manager()) {
    for (const auto& p : process_manager->list_processes(base::to_string(*agent))) {
      processes.push_back({{"alive", p.alive},
                           {"archived", false},
                           {"command", p.command},
                           {"id", p.id},
                           {"kind", "process"},
                           {"uptime_secs", p.uptime_secs}});
    }
  }
  return json_reply(200, {{"processes", processes}, {"terminal_sessions", sessions}});
}

}  // namespace velmiros::api
