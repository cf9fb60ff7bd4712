// The three requests the kernel files for a human: the approval of a tool call the policy names,
// the "Allow once" grant of a tool outside an agent's list, and a question an agent puts to the
// operator; and what a question's resolution answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/kernel/approvals/approval_manager.hpp"

namespace velmiros::kernel {

inline constexpr std::string_view kQuestionTimedOut =
    "Question timed out waiting for operator answer";
inline constexpr std::string_view kQuestionDeclined = "Operator declined to answer the question";
inline constexpr std::string_view kQuestionWithoutAnswer =
    "Question approved but no answer was provided by the operator";

ApprovalRequest tool_gate_request(std::string agent_id, std::string tool_name,
                                  std::string_view summary, std::uint64_t policy_timeout_secs);
// Its time-out is at least 300 seconds.
ApprovalRequest tool_grant_request(std::string agent_id, std::string tool_name,
                                   std::string tool_use_id, std::string_view summary,
                                   std::uint64_t policy_timeout_secs);
// The asked time-out clamped to 10..300 seconds, then raised to the policy's when that is longer.
std::uint64_t question_timeout_secs(std::uint64_t asked, std::uint64_t policy_timeout_secs);
ApprovalRequest question_request(std::string agent_id, std::string question,
                                 std::optional<std::vector<std::string>> options,
                                 std::uint64_t timeout_secs);
// The operator's answer, or the text of why there is none.
std::expected<std::string, ApprovalError> question_answer(const ApprovalResolution& resolution);

}  // namespace velmiros::kernel
