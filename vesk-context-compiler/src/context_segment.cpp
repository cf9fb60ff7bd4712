// The names of the segment kinds.
#include "vesk/context_compiler/context_segment.hpp"

namespace vesk::context_compiler {

// Two switches turn a segment kind into a fixed name: metrics and kept-segment events take the
// first form, the log line for a dropped segment the second. Both return views of string literals,
// which stay valid for the whole run. A new kind needs a case in each.
std::string_view snake_name(SegmentKind kind) {
  switch (kind) {
    case SegmentKind::SystemPrompt:
      return "system_prompt";
    case SegmentKind::OlderTurn:
      return "older_turn";
    case SegmentKind::RecentTurn:
      return "recent_turn";
    case SegmentKind::ToolDefinitions:
      return "tool_definitions";
    case SegmentKind::ToolResult:
      return "tool_result";
    case SegmentKind::UserPrompt:
      return "user_prompt";
    case SegmentKind::AnchoredSummaryRecall:
      return "anchored_summary_recall";
    case SegmentKind::MemoryBlock:
      return "memory_block";
  }
  // Reached only by a value that is no enumerator, such as a cast of 8; it yields an empty name
  // instead of running off the end.
  return "";
}

std::string_view debug_name(SegmentKind kind) {
  switch (kind) {
    case SegmentKind::SystemPrompt:
      return "SystemPrompt";
    case SegmentKind::OlderTurn:
      return "OlderTurn";
    case SegmentKind::RecentTurn:
      return "RecentTurn";
    case SegmentKind::ToolDefinitions:
      return "ToolDefinitions";
    case SegmentKind::ToolResult:
      return "ToolResult";
    case SegmentKind::UserPrompt:
      return "UserPrompt";
    case SegmentKind::AnchoredSummaryRecall:
      return "AnchoredSummaryRecall";
    case SegmentKind::MemoryBlock:
      return "MemoryBlock";
  }
  return "";
}

}  // namespace vesk::context_compiler
