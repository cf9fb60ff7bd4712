// Staged recovery from a history that outgrows the model's context window. Before each LLM call
// the history, system prompt and tool definitions are estimated in tokens; when they pass the
// soft threshold the history is shrunk in up to four stages of growing severity, stopping at the
// first stage that brings the estimate under its threshold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmiros/types/messages/message.hpp"

namespace velmiros::types {
struct ToolDefinition;
}

namespace velmiros::runtime {

struct OverflowRecovery {
  // Numbered 0 to 4: the loop records the number as the iteration's recovery stage.
  enum class Stage : std::uint8_t {
    NotNeeded = 0,             // at or below the soft threshold
    ModerateTrim = 1,          // old messages removed down to the last ten
    AggressiveCompaction = 2,  // old messages removed down to the last four, with a marker
    ToolResultTruncation = 3,  // long tool results cut
    Exhausted = 4,             // still above the hard threshold
  };
  Stage stage = Stage::NotNeeded;
  std::size_t count = 0;  // messages removed (1, 2) or tool results truncated (3)
  friend bool operator==(const OverflowRecovery&, const OverflowRecovery&) = default;
};

// Log target of the stage events.
inline constexpr std::string_view kContextOverflowLogTarget = "velmiros_runtime::context_overflow";

// What each message adds to a history's size beyond its text (role, framing).
inline constexpr std::uint64_t kMessageOverheadBytes = 16;

// The bytes of each message's text plus kMessageOverheadBytes per message.
std::uint64_t history_bytes(std::span<const types::Message> messages);

// The length of the tool's input schema as compact JSON text (bad UTF-8 written as U+FFFD).
// Each thread keeps the lengths it measured last, by tool name, and reuses one while the schema
// is the same value of the same JSON types (an integer 1 and a float 1.0 differ, as do 0.0 and
// -0.0), which writes the same text.
std::size_t tool_schema_text_bytes(const types::ToolDefinition& tool);

// tokens_of_bytes of the system prompt, the history_bytes of the messages and each tool's name,
// description and compact input schema.
std::uint64_t estimate_context_tokens(std::span<const types::Message> messages,
                                      std::optional<std::string_view> system_prompt,
                                      std::span<const types::ToolDefinition> tools);

// The number of oldest messages to remove: one fewer than proposed when the proposal would
// separate a tool call from the results that follow it.
std::size_t adjust_drain_boundary(std::span<const types::Message> messages, std::size_t boundary);

// Thresholds are basis points of the window. Changes `messages` in place.
OverflowRecovery recover_context_overflow(std::vector<types::Message>& messages,
                                          std::optional<std::string_view> system_prompt,
                                          std::span<const types::ToolDefinition> tools,
                                          std::uint64_t context_window_tokens,
                                          std::uint32_t soft_bps, std::uint32_t hard_bps);

}  // namespace velmiros::runtime
