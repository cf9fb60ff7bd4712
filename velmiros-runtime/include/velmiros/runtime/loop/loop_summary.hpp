// The two text tests behind the reply of a turn that ended because its tool calls kept being
// blocked: a one-line digest of the last real tool failure, and the test that tells the guards'
// own refusals apart from tool output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime {

// The marker under which the agent loop appends a loop-guard warning to a tool result.
inline constexpr std::string_view kLoopGuardMarker = "\n\n[LOOP GUARD]";

// True when the text starts with a refusal of the loop guard, a circuit breaker or a hook:
// "Blocked:", "Circuit breaker:", "Ping-pong detected:" or "Hook blocked tool".
bool is_blocked_tool_result(std::string_view text);

// At most 360 bytes, cut at a character boundary and followed by "…" when longer.
std::string clip_failure_text(std::string_view text);

// A single-line digest of a failed tool result: for a JSON object its error kind, path, tool and
// detail joined with " — ", else the clipped text. Nothing for blank results and refusals.
std::optional<std::string> loop_guard_summary(std::string_view text);

}  // namespace velmiros::runtime
