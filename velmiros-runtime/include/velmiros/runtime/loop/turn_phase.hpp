// The phases an agent turn reports while it runs, and the callback that receives them. The
// agent loop calls the callback at every phase change; the kernel makes one per turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime {

enum class TurnPhaseKind : std::uint8_t { Thinking, ToolUse, Streaming, Done, Error };

struct TurnPhase {
  TurnPhaseKind kind = TurnPhaseKind::Thinking;
  std::string tool_name;  // of ToolUse only
  std::string cause;      // of Error only: the text of the error that ended the turn

  static TurnPhase thinking() { return {TurnPhaseKind::Thinking, {}, {}}; }
  static TurnPhase tool_use(std::string tool) {
    return {TurnPhaseKind::ToolUse, std::move(tool), {}};
  }
  static TurnPhase streaming() { return {TurnPhaseKind::Streaming, {}, {}}; }
  static TurnPhase done() { return {TurnPhaseKind::Done, {}, {}}; }
  static TurnPhase error(std::string cause = {}) {
    return {TurnPhaseKind::Error, {}, std::move(cause)};
  }

  bool operator==(const TurnPhase&) const = default;
};

// "thinking", "tool_use", "streaming", "done", "error".
std::string_view turn_phase_text(TurnPhaseKind kind);
// The tool name of ToolUse, the cause of Error (when it has one); nothing for the other phases.
std::optional<std::string> turn_phase_detail(const TurnPhase& phase);

// Shared by the turn and its helpers; callable from any thread, never fails.
using TurnPhaseCallback = std::shared_ptr<const std::function<void(const TurnPhase&)>>;

}  // namespace velmiros::runtime
