// The kernel's approval manager, as far as its policy goes: which tool calls must wait for a
// human's approval. Hot reload replaces the policy whole; the tool gate asks it per call.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/approval_error.hpp"
#include "velmiros/types/config/approval_policy.hpp"

namespace velmiros::kernel {

class EventBus;

enum class ApprovalDecision : std::uint8_t { Approved, Denied, TimedOut };
enum class ApprovalScope : std::uint8_t { OnceOnly, SessionTurn };
enum class ApprovalKind : std::uint8_t { tool_gate, one_time_tool_grant, question };
enum class RiskLevel : std::uint8_t { low, medium, high, critical };
std::string_view approval_decision_name(ApprovalDecision decision);  // "Approved", ...
// Trimmed and ASCII lower-cased: "once" or "once_only", "session" or "session_turn"; none for
// any other text.
std::optional<ApprovalScope> parse_approval_scope(std::string_view text);
std::string_view approval_kind_name(ApprovalKind kind);      // "tool_gate", ...
std::string_view approval_risk_level_name(RiskLevel level);  // "low", ...

// One request for a human decision; the requester fills every field.
struct ApprovalRequest {
  base::Uuid id;
  std::string agent_id;
  std::string tool_name;
  std::string description;
  std::string action_summary;
  RiskLevel risk_level = RiskLevel::medium;
  base::TimePoint requested_at{};
  std::uint64_t timeout_secs = 60;
  ApprovalKind kind = ApprovalKind::tool_gate;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> question;
  std::optional<std::vector<std::string>> question_options;
};

// What the waiting submitter is handed.
struct ApprovalResolution {
  ApprovalDecision decision = ApprovalDecision::Denied;
  std::optional<ApprovalScope> scope;
  std::optional<std::string> answer;
};

// What the resolver is answered.
struct ApprovalResponse {
  base::Uuid request_id;
  ApprovalDecision decision = ApprovalDecision::Denied;
  base::TimePoint decided_at{};
  std::optional<std::string> decided_by;
  std::optional<std::string> answer;
  std::optional<ApprovalScope> scope;
};

// One entry of the decision history.
struct ApprovalRecord {
  ApprovalRequest request;
  ApprovalDecision decision = ApprovalDecision::Denied;
  std::optional<std::string> decided_by;
  base::TimePoint decided_at{};
};

class ApprovalManager {
 public:
  // Tools every agent may call without approval, whatever the policy lists (tool dispatch
  // knows which they are).
  using ExemptTool = std::function<bool(std::string_view tool_name)>;

  ApprovalManager(types::ApprovalPolicy policy, ExemptTool exempt)
      : policy_(std::move(policy)), exempt_(std::move(exempt)) {}

  // True when the tool is not exempt and the policy names it exactly (letter case counts).
  bool requires_approval(std::string_view tool_name) const;

  // Every request filed from now on is announced on this bus as pending; without one, none is.
  void announce_on(std::shared_ptr<EventBus> bus) { bus_ = std::move(bus); }

  void update_policy(types::ApprovalPolicy policy);
  types::ApprovalPolicy policy() const;
  types::ApprovalPolicy approval_policy_snapshot() const { return policy(); }

  static constexpr std::size_t kMaxPendingPerAgent = 5;
  static constexpr std::size_t kHistoryLimit = 100;

  // A request that is pending, with the decision its waiter will receive.
  struct Filed {
    ApprovalRequest request;
    std::future<ApprovalResolution> answer;
  };
  // Registers the request as pending and announces it; none (logged) when its agent already has
  // 5 pending.
  std::optional<Filed> file_approval(ApprovalRequest request);
  // Waits for a filed request's decision up to its time-out; TimedOut (recorded) when nobody
  // decides.
  ApprovalResolution await_approval(Filed filed);
  // Both in one: Denied at once when the request cannot be filed.
  ApprovalResolution submit_approval(ApprovalRequest request);
  // At shutdown: every pending request leaves unrecorded and its waiter is handed Denied.
  void cancel_pending();
  // Decides a pending request: removes it, records who decided, hands the waiter the decision
  // (dropped when it stopped waiting). "No pending approval request with id <id>" otherwise.
  std::expected<ApprovalResponse, ApprovalError> resolve_approval(
      const base::Uuid& id, ApprovalDecision decision, std::optional<ApprovalScope> scope,
      std::optional<std::string> answer, std::optional<std::string> decided_by);
  // The history, newest first, at most 100.
  void record_approval_resolution(const ApprovalRequest& request, ApprovalDecision decision,
                                  std::optional<std::string> decided_by,
                                  base::TimePoint decided_at);
  std::vector<ApprovalRequest> list_pending() const;
  std::size_t pending_count() const { return pending_.size(); }
  std::vector<ApprovalRecord> recent() const;

 private:
  struct Pending {
    ApprovalRequest request;
    std::shared_ptr<std::promise<ApprovalResolution>> reply;
  };

  mutable std::shared_mutex mutex_;
  types::ApprovalPolicy policy_;
  ExemptTool exempt_;
  std::shared_ptr<EventBus> bus_;
  base::ConcurrentMap<base::Uuid, Pending> pending_;
  mutable std::mutex history_mutex_;
  std::deque<ApprovalRecord> history_;
};

// The first fault of a policy, or nothing: a time-out outside 10 to 300 seconds, or a tool name
// that is empty, longer than 64 bytes, or holds a character other than letters, digits (of any
// script) and "_".
std::optional<std::string> validate_approval_policy(const types::ApprovalPolicy& policy);

}  // namespace velmiros::kernel
