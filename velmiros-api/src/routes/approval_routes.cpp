// The pending approval requests over the API: listed, approved (with an optional grant scope
// and answer) or rejected. Decisions made here are recorded as decided by "api".
#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/agent_manage_routes.hpp"
#include "velmiros/api/agent_routes.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api {
namespace {

// Lists the kernel's pending approvals and settles one by id. Both decision routes go through
// decide(), which checks the body, then the id, then the scope, and only then asks the approval
// manager to resolve the request, so refused input leaves the request pending. The kernel is
// fetched per call; without it the list is empty and a decision is answered with 404.
nlohmann::json request_json(const kernel::ApprovalRequest& r) {
  return {{"id", base::to_string(r.id)},        {"agent_id", r.agent_id},
          {"tool_name", r.tool_name},           {"description", r.description},
          {"action_summary", r.action_summary}, {"requested_at", api_timestamp(r.requested_at)},
          {"timeout_secs", r.timeout_secs}};
}

Response decide(const std::shared_ptr<AppState>& state, Request& request,
                kernel::ApprovalDecision decision, std::string_view path) {
  // An empty body becomes JSON null, which lets a plain approve or reject through with no scope
  // and no answer. A body that is present must parse, even for a reject that reads nothing from
  // it.
  auto body = request.body.empty() ? std::expected<nlohmann::json, Response>(nlohmann::json{})
                                   : json_body_value(request);
  if (!body) return std::move(body.error());
  auto id = base::parse_uuid_any_form(request.path_params["id"]);
  if (!id) {
    return api_error(400, request, std::string(path), "Invalid approval ID",
                     "Approval id must be a valid UUID.");
  }
  std::optional<kernel::ApprovalScope> scope;
  std::optional<std::string> answer;
  // Scope and answer matter only when approving; a body that is valid JSON but no object is
  // accepted and ignored.
  if (decision == kernel::ApprovalDecision::Approved && body->is_object()) {
    // A scope that is not a string is treated as absent, but a string the parser does not know is
    // refused, so a mistyped scope does not pass as none given.
    if (auto it = body->find("scope"); it != body->end() && it->is_string()) {
      scope = kernel::parse_approval_scope(it->get<std::string>());
      if (!scope) {
        return api_error(400, request, std::string(path), "Invalid scope",
                         "scope must be \"once_only\" or \"session_turn\".");
      }
    }
    // Taken as sent, so an empty string is still an answer and differs from a missing one.
    if (auto it = body->find("answer"); it != body->end() && it->is_string()) {
      answer = it->get<std::string>();
    }
  }
  auto core = routes::kernel_of(state);
  // A missing kernel is folded into the same error type as a failed resolve, so one branch below
  // answers both.
  auto resolved = core ? core->approvals().resolve_approval(*id, decision, scope, answer, "api")
                       : std::expected<kernel::ApprovalResponse, std::string>(
                             std::unexpected(std::string(routes::kKernelGone)));
  if (!resolved) {
    return api_error(404, request, std::string(path), "Approval not found", resolved.error());
  }
  // Built from what the manager returned, not from the request, so the reply shows the decision as
  // recorded. Unset fields are written as null and keep their keys.
  nlohmann::json reply = {
      {"request_id", base::to_string(resolved->request_id)},
      {"decision", kernel::approval_decision_name(resolved->decision)},
      {"decided_at", api_timestamp(resolved->decided_at)},
      {"decided_by", resolved->decided_by ? nlohmann::json(*resolved->decided_by) : nullptr},
      {"answer", resolved->answer ? nlohmann::json(*resolved->answer) : nullptr},
      {"scope", resolved->scope ? nlohmann::json(*resolved->scope == kernel::ApprovalScope::OnceOnly
                                                     ? "once_only"
                                                     : "session_turn")
                                : nullptr}};
  return Response::json(200, reply.dump());
}

}  // namespace

Response get_api_approvals(const std::shared_ptr<AppState>& state, Request&) {
  nlohmann::json pending = nlohmann::json::array();
  if (auto core = routes::kernel_of(state)) {
    for (const auto& r : core->approvals().list_pending()) pending.push_back(request_json(r));
  }
  // The array is copied here, not moved, so size() in the same list still counts the full array.
  nlohmann::json reply = {{"approvals", pending}, {"total", pending.size()}};
  return Response::json(200, reply.dump());
}

Response post_api_approvals_id_approve(const std::shared_ptr<AppState>& state, Request& request) {
  return decide(state, request, kernel::ApprovalDecision::Approved, "/api/approvals/:id/approve");
}

Response post_api_approvals_id_reject(const std::shared_ptr<AppState>& state, Request& request) {
  return decide(state, request, kernel::ApprovalDecision::Denied, "/api/approvals/:id/reject");
}

}  // namespace velmiros::api
