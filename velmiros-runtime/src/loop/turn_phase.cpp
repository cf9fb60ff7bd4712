// Texts of the turn phases.
#include "velmiros/runtime/loop/turn_phase.hpp"

namespace velmiros::runtime {

std::string_view turn_phase_text(TurnPhaseKind kind) {
  switch (kind) {
    case TurnPhaseKind::Thinking:
      return "thinking";
    case TurnPhaseKind::ToolUse:
      return "tool_use";
    case TurnPhaseKind::Streaming:
      return "streaming";
    case TurnPhaseKind::Done:
      return "done";
    case TurnPhaseKind::Error:
      return "error";
  }
  return "error";
}

std::optional<std::string> turn_phase_detail(const TurnPhase& phase) {
  if (phase.kind == TurnPhaseKind::ToolUse) return phase.tool_name;
  // A streamed turn's client learns why it failed from this phase alone.
  if (phase.kind == TurnPhaseKind::Error && !phase.cause.empty()) return phase.cause;
  return std::nullopt;
}

}  // namespace velmiros::runtime
