// How tool dispatch asks a human: whether the approval policy names a tool, the approval of one
// call, and the "Allow once" answer for a tool outside an agent's allowed tools. The kernel
// handle carries these operations, so tools and the dispatcher ask the one approval channel.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "velmiros/runtime/kernel_handle_error.hpp"

namespace velmiros::runtime {

// How long a human's "Allow once" holds: this call only, or the rest of the agent's turn.
enum class ToolGrantScope : std::uint8_t { OnceOnly, SessionTurn };

// A human's answer to an "Allow once" prompt.
struct ToolGrantDecision {
  bool approved = false;
  ToolGrantScope scope = ToolGrantScope::OnceOnly;
};

// Each request waits for the human or its own time-out (a time-out is "not approved"); with no
// approval channel to ask, a request fails as Unavailable.
class ToolApprovals {
 public:
  virtual ~ToolApprovals() = default;
  // `agent_id` is "unknown" for a call without an identity.
  virtual HandleResult<ToolGrantDecision> grant_tool_once(std::string_view agent_id,
                                                          std::string_view tool_name,
                                                          std::string_view tool_use_id,
                                                          std::string_view summary) = 0;
  // True when the approval policy asks a human before the tool runs.
  virtual bool requires_approval(std::string_view tool_name) = 0;
  // Approved or not, or the approval system's error.
  virtual HandleResult<bool> request_approval(std::string_view agent_id, std::string_view tool_name,
                                              std::string_view summary) = 0;
};

}  // namespace velmiros::runtime
