// Filling the requests the kernel files for a human, and reading a question's resolution.
#include "velmiros/kernel/approvals/approval_requests.hpp"

#include <algorithm>

#include "velmiros/runtime/tool_runner/tool_names.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

constexpr std::size_t kSummaryChars = 512;
constexpr std::uint64_t kMinGrantTimeoutSecs = 300;
constexpr std::uint64_t kMinQuestionSecs = 10;
constexpr std::uint64_t kMaxQuestionSecs = 300;

RiskLevel risk_of(std::string_view tool_name) {
  switch (runtime::tool_risk_level(tool_name)) {
    case runtime::ApprovalRiskLevel::Low:
      return RiskLevel::low;
    case runtime::ApprovalRiskLevel::Medium:
      return RiskLevel::medium;
    case runtime::ApprovalRiskLevel::High:
      return RiskLevel::high;
    case runtime::ApprovalRiskLevel::Critical:
      return RiskLevel::critical;
  }
  return RiskLevel::high;
}

ApprovalRequest base_request(std::string agent_id, std::string tool_name,
                             std::string_view summary) {
  ApprovalRequest request;
  request.id = base::new_uuid_v4();
  request.agent_id = std::move(agent_id);
  request.risk_level = risk_of(tool_name);
  request.tool_name = std::move(tool_name);
  request.action_summary = std::string(text::utf8_prefix(summary, kSummaryChars));
  request.requested_at = std::chrono::system_clock::now();
  return request;
}

}  // namespace

ApprovalRequest tool_gate_request(std::string agent_id, std::string tool_name,
                                  std::string_view summary, std::uint64_t policy_timeout_secs) {
  auto request = base_request(std::move(agent_id), std::move(tool_name), summary);
  request.description = "Agent " + request.agent_id + " requests to execute " + request.tool_name;
  request.timeout_secs = policy_timeout_secs;
  request.kind = ApprovalKind::tool_gate;
  return request;
}

ApprovalRequest tool_grant_request(std::string agent_id, std::string tool_name,
                                   std::string tool_use_id, std::string_view summary,
                                   std::uint64_t policy_timeout_secs) {
  auto request = base_request(std::move(agent_id), std::move(tool_name), summary);
  request.description = "Agent " + request.agent_id + " attempted to use " + request.tool_name +
                        " which is outside its current tool list \u2014 \"Allow once\" approval "
                        "requested";
  request.timeout_secs = std::max(policy_timeout_secs, kMinGrantTimeoutSecs);
  request.kind = ApprovalKind::one_time_tool_grant;
  request.tool_use_id = std::move(tool_use_id);
  return request;
}

std::uint64_t question_timeout_secs(std::uint64_t asked, std::uint64_t policy_timeout_secs) {
  return std::max(std::clamp(asked, kMinQuestionSecs, kMaxQuestionSecs), policy_timeout_secs);
}

ApprovalRequest question_request(std::string agent_id, std::string question,
                                 std::optional<std::vector<std::string>> options,
                                 std::uint64_t timeout_secs) {
  auto request = base_request(std::move(agent_id), "ask_user", question);
  request.risk_level = RiskLevel::low;
  request.description = question;
  request.timeout_secs = timeout_secs;
  request.kind = ApprovalKind::question;
  request.question = std::move(question);
  request.question_options = std::move(options);
  return request;
}

std::expected<std::string, ApprovalError> question_answer(const ApprovalResolution& resolution) {
  switch (resolution.decision) {
    case ApprovalDecision::TimedOut:
      return std::unexpected(
          ApprovalError::of(ApprovalErrorKind::TimedOut, std::string(kQuestionTimedOut)));
    case ApprovalDecision::Denied:
      return std::unexpected(
          ApprovalError::of(ApprovalErrorKind::Declined, std::string(kQuestionDeclined)));
    case ApprovalDecision::Approved:
      break;
  }
  if (!resolution.answer) {
    return std::unexpected(
        ApprovalError::of(ApprovalErrorKind::NoAnswer, std::string(kQuestionWithoutAnswer)));
  }
  return *resolution.answer;
}

}  // namespace velmiros::kernel
