// The kernel's approval manager, as far as its policy goes: which tool calls must wait for a
// human's approval. Hot reload replaces the policy whole; the tool gate asks it per call.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "velmiros/types/config/approval_policy.hpp"

namespace velmiros::kernel {

class ApprovalManager {
 public:
  // Tools every agent may call without approval, whatever the policy lists (tool dispatch
  // knows which they are).
  using ExemptTool = std::function<bool(std::string_view tool_name)>;

  ApprovalManager(types::ApprovalPolicy policy, ExemptTool exempt)
      : policy_(std::move(policy)), exempt_(std::move(exempt)) {}

  // True when the tool is not exempt and the policy names it exactly (letter case counts).
  bool requires_approval(std::string_view tool_name) const;

  void update_policy(types::ApprovalPolicy policy);
  types::ApprovalPolicy policy() const;

 private:
  mutable std::shared_mutex mutex_;
  types::ApprovalPolicy policy_;
  ExemptTool exempt_;
};

// The first fault of a policy, or nothing: a time-out outside 10 to 300 seconds, or a tool name
// that is empty, longer than 64 bytes, or holds a character other than letters, digits (of any
// script) and "_".
std::optional<std::string> validate_approval_policy(const types::ApprovalPolicy& policy);

}  // namespace velmiros::kernel
