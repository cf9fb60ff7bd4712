// One part of a prompt as the context compiler sees it: its text, what kind of part it is, how
// old it is in turns and how much its producer values it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::context_compiler {

enum class SegmentKind : std::uint8_t {
  SystemPrompt = 0,
  OlderTurn = 1,
  RecentTurn = 2,
  ToolDefinitions = 3,
  ToolResult = 4,
  UserPrompt = 5,
  AnchoredSummaryRecall = 6,
  MemoryBlock = 7,
};

// "system_prompt", "older_turn", ...: the names in metrics and telemetry events.
std::string_view snake_name(SegmentKind kind);
// "SystemPrompt", "OlderTurn", ...: the names in log fields.
std::string_view debug_name(SegmentKind kind);

// `turns_ago` of a segment that is not a conversation turn.
inline constexpr std::uint32_t kNotATurn = std::numeric_limits<std::uint32_t>::max();

struct ContextSegment {
  std::string text;
  std::optional<std::string> tool_name;  // the tool of a tool result
  std::uint32_t turns_ago = kNotATurn;   // 0 = the current turn
  float importance = 1.0f;
  std::uint8_t role = 0;          // the producer's own tag, carried through unchanged
  std::uint8_t weight_class = 0;  // 0 to 3, a scoring weight
  SegmentKind kind = SegmentKind::OlderTurn;
};

}  // namespace vesk::context_compiler
