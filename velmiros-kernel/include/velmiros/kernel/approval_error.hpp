// The error of deciding an approval request and of reading an operator's answer to a question.
#pragma once

#include <string>
#include <utility>

namespace velmiros::kernel {

// NotFound: no request with the id is pending. Refused: the sender may not decide requests.
// TimedOut, Declined, NoAnswer: a question's request ran out, was rejected, or was approved
// without an answer.
enum class ApprovalErrorKind { NotFound, Refused, TimedOut, Declined, NoAnswer };

struct ApprovalError {
  ApprovalErrorKind kind = ApprovalErrorKind::NotFound;
  std::string message;

  static ApprovalError of(ApprovalErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const ApprovalError&) const = default;
};

}  // namespace velmiros::kernel
