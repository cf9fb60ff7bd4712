// The approval routes, the JSON views of approval requests that GET /api/approvals lists, and the
// manual request that POST /api/approvals raises.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/approvals/approval_manager.hpp"

namespace velmiros::api {

struct CreateApprovalRequest;

// Approval requests: pending and recently decided ones listed, a manual one raised, and a
// pending one decided.
Response get_api_approvals(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_approvals(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_approvals_id_approve(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_approvals_id_reject(const std::shared_ptr<AppState>& state, Request& request);

// The name of the first agent whose id text or name equals `agent_id`; else `agent_id` itself.
std::string resolve_approval_agent_name(const std::string& agent_id,
                                        const std::vector<kernel::AgentSummary>& agents);
// Sixteen keys in byte order, "status" "pending"; times in the JSON writer's form ("Z").
nlohmann::json pending_approval_view(const kernel::ApprovalRequest& request,
                                     const std::vector<kernel::AgentSummary>& agents);
// The same keys with the decision's status, plus "decided_at" and "decided_by".
nlohmann::json resolved_approval_view(const kernel::ApprovalRecord& record,
                                      const std::vector<kernel::AgentSummary>& agents);
// A tool-gate request of high risk with a new id, the policy's time-out and the body's texts,
// defaults for an empty description or action summary.
kernel::ApprovalRequest manual_approval_request(const CreateApprovalRequest& body,
                                                const types::ApprovalPolicy& policy,
                                                base::TimePoint now);

}  // namespace velmiros::api
