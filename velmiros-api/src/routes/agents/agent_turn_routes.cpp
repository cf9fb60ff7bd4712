// Speaking into a running turn (btw notes and redirects), opening a new session, the digest of
// the current session, and restarting an agent.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "routes/missions/mission_summary.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/memory/sessions/canonical_session.hpp"
#include "velmiros/runtime/small_talk/conversation_turn.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::api {
namespace {

// Handlers check the request before they look for the kernel: the body where one is needed, then
// the agent id, so malformed input gets its own error whatever state the agent is in. The kernel
// pointer may be null, and the answer then depends on the route: handing over text reports that
// the agent is not running, opening a session reports a shutdown, and the digest and the restart
// treat the agent as not registered. Nothing about a request is kept here afterwards; agents are
// read and changed through the kernel's agent table, and stored sessions come from its memory.
constexpr std::string_view kBtwPath = "/api/agents/:id/btw";
constexpr std::string_view kRedirectPath = "/api/agents/:id/redirect";
using routes::kSessionsPath;
constexpr std::string_view kDigestPath = "/api/agents/:id/session/digest";
constexpr std::string_view kRestartPath = "/api/agents/:id/restart";
constexpr std::string_view kSpawnHint = "Spawn an agent or pick a valid id from GET /api/agents.";
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

// The text is handed over only while a turn runs; nothing waits for the turn.
template <class Body>
Response inject(const std::shared_ptr<AppState>& state, const Request& request,
                std::string_view path, std::string_view empty_error, std::string_view command,
                std::string_view status,
                bool (kernel::AgentTable::*hand_over)(const kernel::AgentId&, std::string)) {
  // Both injection routes share this path. Body needs only a text member, and the member pointer
  // hand_over chooses which method of the agent table receives the text.
  auto body = routes::read_body<Body>(request);
  if (!body) return std::move(body.error());
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, path);
  // The view points into body, so body must outlive it. "  stop  " is handed over as "stop", and a
  // text of white space alone is refused with 400.
  const std::string_view text = text::trim_white_space(body->text);
  if (text.empty()) {
    return api_error(400, request, std::string(path), std::string(empty_error),
                     "text must not be empty.");
  }
  auto core = routes::kernel_of(state);
  // The null test comes first, so the member is not called without a kernel. The method's own
  // result decides between 200 and 409; asking beforehand whether a turn runs would leave a gap in
  // which that turn could end.
  if (!core || !((core->agents()).*hand_over)(*id, std::string(text))) {
    return api_error(409, request, std::string(path), "Agent not running",
                     "No agent loop is currently active for this agent. Send a normal message "
                     "first, then use /" +
                         std::string(command) + " while it is running.");
  }
  nlohmann::json reply = {{"status", status}};
  return Response::json(200, reply.dump());
}

// The short form is the first eight characters and an ellipsis: an id starting 12345678-9abc is
// shown as 12345678 followed by the ellipsis.
nlohmann::json infer_session_summary(const memory::PersistedInferControlPlane& plane) {
  const std::string id = base::to_string(plane.infer_session_id);
  return {{"infer_session_id", id}, {"infer_session_id_short", id.substr(0, 8) + "\u2026"}};
}

}  // namespace

Response post_api_agents_id_btw(const std::shared_ptr<AppState>& state, Request& request) {
  return inject<BtwRequest>(state, request, kBtwPath, "Empty context", "btw", "injected",
                            &kernel::AgentTable::inject_context);
}

Response post_api_agents_id_redirect(const std::shared_ptr<AppState>& state, Request& request) {
  return inject<RedirectRequest>(state, request, kRedirectPath, "Empty directive", "redirect",
                                 "redirected", &kernel::AgentTable::inject_redirect);
}

Response post_api_agents_id_sessions(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kSessionsPath);
  std::optional<std::string> label;
  // The label is read leniently: a body that is not an object, or a label of another type such as
  // 5, gives a session without a label rather than an error.
  if (body->is_object()) {
    if (auto it = body->find("label"); it != body->end() && it->is_string()) {
      label = it->get<std::string>();
    }
  }
  auto core = routes::kernel_of(state);
  // A missing kernel becomes a ShuttingDown error of the same result type, so both kinds of
  // failure leave through the one error reply below.
  auto created = core ? core->agents().create_session(*id, std::move(label))
                      : kernel::KernelOpResult<nlohmann::json>(std::unexpected(
                            kernel::KernelError::of(kernel::KernelErrorKind::ShuttingDown)));
  if (!created) {
    return routes::kernel_error_response(request, kSessionsPath, created.error(),
                                         routes::kCreateStep);
  }
  return Response::json(200, created->dump());
}

Response get_api_agents_id_session_digest(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  const std::string& id_text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return routes::invalid_agent_id(request, kDigestPath);
  auto core = routes::kernel_of(state);
  auto entry = core ? core->agents().registry().agent_entry_snapshot(*id) : std::nullopt;
  if (!entry) return routes::agent_not_registered(request, kDigestPath, std::string(kSpawnHint));
  // From here on core needs no test: without a kernel, entry would be empty and the request
  // already answered.
  const bool loop_active = core->agents().has_running_turn(*id);
  // The result has two levels. An error means the lookup failed and gives 500; a success that
  // holds nothing means there is no stored session, and the digest then reports zeros.
  auto session = core->memory()->sessions().get_session(entry->session_id);
  if (!session) {
    const std::string error = kernel::from_memory_error(session.error()).text();
    logger().warn("Session digest failed for agent " + id_text + ": " + error);
    return api_error(500, request, std::string(kDigestPath), "Session digest failed", error,
                     "Check database health and GET /api/health/detail.");
  }
  nlohmann::json digest = {{"loop_active", loop_active}};
  if (!*session) {
    // With no stored record to read, the ids come from the registry entry and the request. Both
    // branches fill the same four keys, so clients can rely on them.
    digest["session_id"] = base::to_string(entry->session_id);
    digest["agent_id"] = base::to_string(*id);
    digest["message_count"] = 0;
    digest["assistant_message_count"] = 0;
  } else {
    const auto& stored = **session;
    std::size_t assistant = 0;
    // Assistant messages marked llm_only are left out of this count, while message_count takes in
    // all messages. With five messages, two from the assistant and one of those llm_only, the
    // reply says 5 and 1.
    for (const auto& message : stored.messages) {
      if (message.role == types::Role::assistant &&
          message.visibility != types::Visibility::llm_only) {
        ++assistant;
      }
    }
    digest["session_id"] = base::to_string(stored.id);
    digest["agent_id"] = base::to_string(stored.agent_id);
    digest["message_count"] = stored.messages.size();
    digest["assistant_message_count"] = assistant;
    // The extra block needs both the request's wish and a stored control plane, so a client that
    // asks for it must still allow for its absence.
    if (routes::dev_infer_session_requested(request) && stored.infer_control_plane) {
      digest["infer_dev"] = infer_session_summary(*stored.infer_control_plane);
    }
  }
  // Stays empty without a stored session, which lets the summary tell a missing session from one
  // without activity.
  std::optional<missions::SessionActivity> activity;
  if (*session) {
    const auto& messages = (**session).messages;
    activity.emplace();
    activity->last_tool_activity_ms = (**session).last_tool_activity_unix_ms;
    // Searching from the back finds the latest user message; when there is none, last_user_text
    // keeps its default.
    auto user = std::find_if(messages.rbegin(), messages.rend(),
                             [](const auto& m) { return m.role == types::Role::user; });
    if (user != messages.rend()) activity->last_user_text = memory::message_plain_text(*user);
    activity->last_turn_used_tools = runtime::last_turn_used_tools(messages);
  }
  // The summary is merged in last, and update overwrites keys of the same name, so a key added to
  // both would show the summary's value. This step also runs when no session is stored.
  digest.update(missions::agent_missions_summary(core->config().home_dir, base::to_string(*id),
                                                 &core->memory()->missions(), activity));
  return Response::json(200, digest.dump());
}

Response post_api_agents_id_restart(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& id_text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return routes::invalid_agent_id(request, kRestartPath);
  auto core = routes::kernel_of(state);
  // The agent's name in the log and in the reply comes from this snapshot, taken before the
  // restart.
  auto entry = core ? core->agents().registry().agent_entry_snapshot(*id) : std::nullopt;
  if (!entry) return routes::agent_not_registered(request, kRestartPath, std::string(kSpawnHint));
  auto restarted = core->agents().restart_agent(*id);
  const auto previous = restarted ? restarted->previous_state : entry->state;
  const bool cancelled = restarted && restarted->task_cancelled;
  const std::string previous_name(agent_state_display(previous));
  logger().info(
      "Agent restarted via API",
      {{"agent", entry->name}, {"previous_state", previous_name}, {"task_cancelled", cancelled}});
  // Here agent_id repeats the id text taken from the request, whereas the digest writes ids out
  // again from their parsed form, so the two may be spelled differently for one agent.
  nlohmann::json reply = {{"status", "restarted"},
                          {"agent", entry->name},
                          {"agent_id", id_text},
                          {"previous_state", previous_name},
                          {"task_cancelled", cancelled}};
  return Response::json(200, reply.dump());
}

}  // namespace velmiros::api
