// The approval requests over the API: pending and recently decided ones listed together, a
// manual request raised, and a pending one approved (with an optional grant scope and answer)
// or rejected. Decisions made here are recorded as decided by "api".
#include "velmiros/api/routes/approvals/approval_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/api/routes/api_timestamp.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

// Shows pending and decided approvals in one list, files manual requests and settles pending ones.
// Requests live in the kernel's approval manager, and these routes only translate: decided views
// are built on top of pending ones, and both decision routes share decide(). Filing also starts a
// detached wait on the new request, so the caller gets its id at once and the decision comes
// through a later call. This limit caps the decided part of the list; pending requests are not
// cut.
constexpr std::size_t kRecentShown = 50;

// Keeps the key in the reply with a null value when nothing is set, so clients see the same fields
// on each entry.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Without a default case, compilers can warn when a new decision is added but not handled.
// TimedOut leaves the switch and shares the final return.
std::string_view decision_status(kernel::ApprovalDecision decision) {
  switch (decision) {
    case kernel::ApprovalDecision::Approved:
      return "approved";
    case kernel::ApprovalDecision::Denied:
      return "rejected";
    case kernel::ApprovalDecision::TimedOut:
      break;
  }
  return "expired";
}

Json scope_json(const std::optional<kernel::ApprovalScope>& scope) {
  if (!scope) return nullptr;
  return *scope == kernel::ApprovalScope::OnceOnly ? "once_only" : "session_turn";
}

}  // namespace

// The text in a request may be an agent's id or its name, so both are compared and the first match
// wins. Text that matches no agent comes back unchanged, which keeps requests of ended agents
// readable.
std::string resolve_approval_agent_name(const std::string& agent_id,
                                        const std::vector<kernel::AgentSummary>& agents) {
  for (const auto& entry : agents) {
    if (base::to_string(entry.id) == agent_id || entry.name == agent_id) return entry.name;
  }
  return agent_id;
}

// The action and the request time each appear under two keys with equal values. The list's sort
// reads "status" and "created_at" from this object, so both must stay present, the latter as a
// string.
nlohmann::json pending_approval_view(const kernel::ApprovalRequest& r,
                                     const std::vector<kernel::AgentSummary>& agents) {
  const std::string requested = types::orchestration_timestamp_text(r.requested_at);
  return {{"action", r.action_summary},
          {"action_summary", r.action_summary},
          {"agent_id", r.agent_id},
          {"agent_name", resolve_approval_agent_name(r.agent_id, agents)},
          {"created_at", requested},
          {"description", r.description},
          {"id", base::to_string(r.id)},
          {"kind", kernel::approval_kind_name(r.kind)},
          {"question", optional_json(r.question)},
          {"question_options", optional_json(r.question_options)},
          {"requested_at", requested},
          {"risk_level", kernel::approval_risk_level_name(r.risk_level)},
          {"status", "pending"},
          {"timeout_secs", r.timeout_secs},
          {"tool_name", r.tool_name},
          {"tool_use_id", optional_json(r.tool_use_id)}};
}

// Starts from the pending view and overwrites its status; skipping that step would sort a decided
// request among the pending ones.
nlohmann::json resolved_approval_view(const kernel::ApprovalRecord& record,
                                      const std::vector<kernel::AgentSummary>& agents) {
  Json view = pending_approval_view(record.request, agents);
  view["status"] = decision_status(record.decision);
  view["decided_at"] = types::orchestration_timestamp_text(record.decided_at);
  view["decided_by"] = optional_json(record.decided_by);
  return view;
}

// Takes the policy and the time as arguments and touches no kernel state; only the new id varies
// between calls with equal input. Empty texts fall back to the tool's name: for a tool "deploy"
// the description becomes "Manual approval request for deploy" and the summary "deploy".
kernel::ApprovalRequest manual_approval_request(const CreateApprovalRequest& body,
                                                const types::ApprovalPolicy& policy,
                                                base::TimePoint now) {
  kernel::ApprovalRequest request;
  request.id = base::new_uuid_v4();
  request.agent_id = body.agent_id;
  request.tool_name = body.tool_name;
  request.description =
      body.description.empty() ? "Manual approval request for " + body.tool_name : body.description;
  request.action_summary = body.action_summary.empty() ? body.tool_name : body.action_summary;
  request.timeout_secs = policy.timeout_secs;
  request.requested_at = now;
  request.kind = kernel::ApprovalKind::tool_gate;
  request.risk_level = kernel::RiskLevel::high;
  return request;
}

namespace {

// All input is checked before the kernel is asked, so a bad body or id leaves the request pending.
// Rejecting ignores any body, even a malformed one.
Response decide(const std::shared_ptr<AppState>& state, Request& request,
                kernel::ApprovalDecision decision, std::string_view path) {
  std::optional<kernel::ApprovalScope> scope;
  std::optional<std::string> answer;
  // Only the approve route reads a body, and only one declared by a content type.
  const auto content_type = request.headers.first("content-type");
  if (decision == kernel::ApprovalDecision::Approved && content_type) {
    auto body = read_api_body<ApproveRequestBody>(*content_type, request.body);
    if (!body) return Response::text(body.error().status, body.error().text);
    if (body->scope) scope = kernel::parse_approval_scope(*body->scope);
    if (body->answer) {
      // An answer of blanks alone counts as no answer, and " yes " is passed on as "yes".
      auto trimmed = text::trim_white_space(*body->answer);
      if (!trimmed.empty()) answer = std::string(trimmed);
    }
  }
  const std::string& id_text = request.path_params["id"];
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) {
    return api_error(400, request, std::string(path), "Invalid approval ID",
                     "Approval id must be a UUID.");
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, path);
  auto resolved = core->approvals().resolve_approval(*id, decision, scope, answer, "api");
  if (!resolved) {
    return api_error(404, request, std::string(path), "Approval not found",
                     resolved.error().text());
  }
  // The id is echoed as the caller wrote it, which may differ in form from the kernel's own text
  // for the same UUID. The status follows the route that was called.
  Json reply = {{"decided_at", api_timestamp(resolved->decided_at)},
                {"id", id_text},
                {"status", decision_status(decision)}};
  // The scope comes from the resolved record, and a rejection carries no scope key at all.
  if (decision == kernel::ApprovalDecision::Approved) reply["scope"] = scope_json(resolved->scope);
  return Response::json(200, reply.dump());
}

}  // namespace

Response get_api_approvals(const std::shared_ptr<AppState>& state, Request&) {
  Json items = Json::array();
  if (auto core = routes::kernel_of(state)) {
    auto& approvals = core->approvals();
    const auto pending = approvals.list_pending();
    auto decided = approvals.recent();
    // Applied to the decided ones alone and before their views are built: with 3 pending and 80
    // decided, the reply holds 53 entries, the decided ones being the first 50 in the order
    // recent() gives.
    if (decided.size() > kRecentShown) decided.resize(kRecentShown);
    // Fetched once, so all names in one reply come from the same set of agents.
    const auto agents = core->agents().registry().summaries();
    for (const auto& r : pending) items.push_back(pending_approval_view(r, *agents));
    for (const auto& r : decided) items.push_back(resolved_approval_view(r, *agents));
  }
  // Pending first; then by the request's time text, later first.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    const bool a_pending = a["status"] == "pending";
    const bool b_pending = b["status"] == "pending";
    // The time is compared only within the same group, so an old pending request still stands
    // above a decision made just now.
    if (a_pending != b_pending) return a_pending;
    // Both are references into the items, sparing a string copy per comparison; get_ref would
    // throw if the value were not a string.
    return a["created_at"].get_ref<const std::string&>() >
           b["created_at"].get_ref<const std::string&>();
  });
  Json reply = {{"approvals", items}, {"total", items.size()}};
  return Response::json(200, reply.dump());
}

// The body is checked before the kernel is looked up, so a malformed request gets its own error
// even when the kernel is gone. Success is 201 with the status "pending", sent without waiting for
// a decision.
Response post_api_approvals(const std::shared_ptr<AppState>& state, Request& request) {
  auto body =
      read_api_body<CreateApprovalRequest>(request.headers.first("content-type"), request.body);
  if (!body) return Response::text(body.error().status, body.error().text);
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, "/api/approvals");
  auto& approvals = core->approvals();
  // The policy is read anew for each request, so a changed timeout applies to requests filed from
  // then on.
  auto filed = approvals.file_approval(manual_approval_request(
      *body, approvals.approval_policy_snapshot(), std::chrono::system_clock::now()));
  if (!filed) {
    // Each refusal by the manager is reported as the per-agent limit, so another reason to refuse
    // would need its own branch here.
    return api_error(429, request, "/api/approvals", "Too many pending approvals",
                     "Agent " + body->agent_id + " already has " +
                         std::to_string(kernel::ApprovalManager::kMaxPendingPerAgent) +
                         " pending approval requests; the request was refused.",
                     "Approve or reject a pending request first.");
  }
  // Copied out before the filed request is moved into the detached task, since the reply still
  // needs it.
  const std::string id = base::to_string(filed->request.id);
  // Nothing acts on the decision of a manual request; the wait only ends it in time. The kernel
  // joins its detached tasks, after ending every pending wait, before its manager goes.
  core->agents().run_detached(
      [manager = &approvals, filed = std::make_shared<kernel::ApprovalManager::Filed>(std::move(
                                 *filed))] { manager->await_approval(std::move(*filed)); });
  return Response::json(201, Json{{"id", id}, {"status", "pending"}}.dump());
}

Response post_api_approvals_id_approve(const std::shared_ptr<AppState>& state, Request& request) {
  return decide(state, request, kernel::ApprovalDecision::Approved, "/api/approvals/:id/approve");
}

Response post_api_approvals_id_reject(const std::shared_ptr<AppState>& state, Request& request) {
  return decide(state, request, kernel::ApprovalDecision::Denied, "/api/approvals/:id/reject");
}

}  // namespace velmiros::api
