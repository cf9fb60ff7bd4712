// A turn's working history and user request as prompt segments for the composed-prompt
// scoring: one segment per message text (or run of text blocks), one per image, tool call, tool
// result and thinking block, each with its age in messages, and the request last.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "velmiros/types/messages/message.hpp"
#include "vesk/context_compiler/context_segment.hpp"

namespace velmiros::runtime {

using PromptSegment = vesk::context_compiler::ContextSegment;

// Segment roles as the scorer carries them.
enum class SegmentRole : std::uint8_t { system = 0, user = 1, assistant = 2, tool = 3 };

// A tool result's segment: importance 0.8, role tool, weight class 3, kind ToolResult.
PromptSegment tool_result_segment(std::string_view tool_name, std::string_view content,
                                  std::uint32_t turns_ago);

// Appends the segments of `history` and of the user's request to `segments`. A trailing user
// message is the request when `user_message` is empty, and is left out otherwise; the last four
// history messages are recent turns, the others older ones.
void segments_from_history(std::span<const types::Message> history, std::string_view user_message,
                           std::vector<PromptSegment>& segments);

}  // namespace velmiros::runtime
