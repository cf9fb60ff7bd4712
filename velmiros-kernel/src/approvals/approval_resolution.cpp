// Pending approval requests: filing and waiting, resolving by id, and the short history of
// decisions with who made them.
#include <chrono>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/approvals/approval_manager.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/quoted.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::approval");
  return instance;
}

std::string scope_debug(const std::optional<ApprovalScope>& scope) {
  if (!scope) return "None";
  return *scope == ApprovalScope::OnceOnly ? "Some(OnceOnly)" : "Some(SessionTurn)";
}

// How much of the action summary a pending event carries, in bytes.
constexpr std::size_t kEventSummaryBytes = 400;

std::string resolution_debug(const ApprovalResolution& resolution) {
  return "ApprovalResolution { decision: " +
         std::string(approval_decision_name(resolution.decision)) +
         ", scope: " + scope_debug(resolution.scope) + ", answer: " +
         (resolution.answer ? "Some(" + text::debug_quoted(*resolution.answer) + ")" : "None") +
         " }";
}

}  // namespace

std::string_view approval_decision_name(ApprovalDecision decision) {
  switch (decision) {
    case ApprovalDecision::Approved:
      return "Approved";
    case ApprovalDecision::Denied:
      return "Denied";
    case ApprovalDecision::TimedOut:
      break;
  }
  return "TimedOut";
}

std::optional<ApprovalScope> parse_approval_scope(std::string_view text) {
  const std::string word = text::to_ascii_lower(text::trim_white_space(text));
  if (word == "once" || word == "once_only") return ApprovalScope::OnceOnly;
  if (word == "session" || word == "session_turn") return ApprovalScope::SessionTurn;
  return std::nullopt;
}

std::string_view approval_kind_name(ApprovalKind kind) {
  switch (kind) {
    case ApprovalKind::tool_gate:
      return "tool_gate";
    case ApprovalKind::one_time_tool_grant:
      return "one_time_tool_grant";
    case ApprovalKind::question:
      break;
  }
  return "question";
}

std::string_view approval_risk_level_name(RiskLevel level) {
  switch (level) {
    case RiskLevel::low:
      return "low";
    case RiskLevel::medium:
      return "medium";
    case RiskLevel::high:
      return "high";
    case RiskLevel::critical:
      break;
  }
  return "critical";
}

std::optional<ApprovalManager::Filed> ApprovalManager::file_approval(ApprovalRequest request) {
  std::size_t of_agent = 0;
  pending_.for_each([&](const base::Uuid&, const Pending& entry) {
    if (entry.request.agent_id == request.agent_id) ++of_agent;
  });
  if (of_agent >= kMaxPendingPerAgent) {
    logger().warn("Approval request rejected: too many pending", {{"agent_id", request.agent_id}});
    return std::nullopt;
  }
  auto reply = std::make_shared<std::promise<ApprovalResolution>>();
  Filed filed{request, reply->get_future()};
  pending_.insert_or_assign(request.id, Pending{std::move(request), std::move(reply)});
  logger().info("Approval request submitted, waiting for resolution",
                {{"request_id", base::to_string(filed.request.id)}});
  if (bus_) {
    const ApprovalRequest& filed_request = filed.request;
    // An agent id that is no UUID still needs a source: a fresh one stands in for it.
    const base::Uuid agent =
        base::parse_uuid_any_form(filed_request.agent_id).value_or(base::new_uuid_v4());
    const std::string_view summary = filed_request.action_summary;
    types::SystemEvent body{types::SystemEvent::ApprovalPending{
        filed_request.id, agent, filed_request.tool_name,
        std::string(summary.substr(0, text::floor_char_boundary(summary, kEventSummaryBytes)))}};
    bus_->publish(new_event(agent, EventTarget::broadcast(), std::move(body)));
  }
  return filed;
}

ApprovalResolution ApprovalManager::submit_approval(ApprovalRequest request) {
  auto filed = file_approval(std::move(request));
  if (!filed) return {};
  return await_approval(std::move(*filed));
}

ApprovalResolution ApprovalManager::await_approval(Filed filed) {
  const ApprovalRequest& request = filed.request;
  auto& answer = filed.answer;
  const base::Uuid id = request.id;
  const std::string id_text = base::to_string(id);
  const auto timeout = std::chrono::seconds(request.timeout_secs);
  if (answer.wait_for(timeout) == std::future_status::ready) {
    auto resolution = answer.get();
    logger().debug("Approval resolved",
                   {{"request_id", id_text}, {"resolution", resolution_debug(resolution)}});
    return resolution;
  }
  auto entry = pending_.remove(id);
  // A resolver that removed the entry meanwhile has decided; its answer is on the way.
  if (!entry && answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    return answer.get();
  }
  record_approval_resolution(entry ? entry->request : request, ApprovalDecision::TimedOut,
                             std::nullopt, std::chrono::system_clock::now());
  logger().warn("Approval request timed out", {{"request_id", id_text}});
  return ApprovalResolution{ApprovalDecision::TimedOut, std::nullopt, std::nullopt};
}

void ApprovalManager::cancel_pending() {
  std::vector<base::Uuid> ids;
  pending_.for_each([&](const base::Uuid& id, const Pending&) { ids.push_back(id); });
  for (const auto& id : ids) {
    auto entry = pending_.remove(id);
    if (!entry) continue;
    try {
      entry->reply->set_value(ApprovalResolution{});
    } catch (const std::future_error&) {
      // The waiter is gone.
    }
  }
}

std::expected<ApprovalResponse, ApprovalError> ApprovalManager::resolve_approval(
    const base::Uuid& id, ApprovalDecision decision, std::optional<ApprovalScope> scope,
    std::optional<std::string> answer, std::optional<std::string> decided_by) {
  auto entry = pending_.remove(id);
  if (!entry) {
    return std::unexpected(ApprovalError::of(
        ApprovalErrorKind::NotFound, "No pending approval request with id " + base::to_string(id)));
  }
  ApprovalResponse response{id,         decision, std::chrono::system_clock::now(),
                            decided_by, answer,   scope};
  record_approval_resolution(entry->request, decision, std::move(decided_by), response.decided_at);
  try {
    entry->reply->set_value(ApprovalResolution{decision, scope, std::move(answer)});
  } catch (const std::future_error&) {
    // The waiter is gone; the decision still counts.
  }
  logger().info("Approval request resolved",
                {{"request_id", base::to_string(id)},
                 {"decision", std::string(approval_decision_name(decision))},
                 {"scope", scope_debug(scope)}});
  return response;
}

void ApprovalManager::record_approval_resolution(const ApprovalRequest& request,
                                                 ApprovalDecision decision,
                                                 std::optional<std::string> decided_by,
                                                 base::TimePoint decided_at) {
  std::lock_guard lock(history_mutex_);
  history_.push_front(ApprovalRecord{request, decision, std::move(decided_by), decided_at});
  while (history_.size() > kHistoryLimit) history_.pop_back();
}

std::vector<ApprovalRequest> ApprovalManager::list_pending() const {
  std::vector<ApprovalRequest> out;
  pending_.for_each([&](const base::Uuid&, const Pending& entry) { out.push_back(entry.request); });
  return out;
}

std::vector<ApprovalRecord> ApprovalManager::recent() const {
  std::lock_guard lock(history_mutex_);
  return {history_.begin(), history_.end()};
}

}  // namespace velmiros::kernel
