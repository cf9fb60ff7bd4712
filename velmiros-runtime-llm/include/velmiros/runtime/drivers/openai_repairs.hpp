// Repairs that the OpenAI-compatible driver applies to what providers send back: reasoning
// written inline between think tags, replies that carry only reasoning, a token limit stated
// in an error text, and the tool calls hidden in Groq's "tool_use_failed" error body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/llm/completion.hpp"

namespace velmiros::runtime {

struct ThinkSplit {
  std::string visible;                  // trimmed
  std::optional<std::string> thinking;  // the think blocks' texts, joined by a blank line
};

// Takes every "<think>...</think>" block (and an unclosed one at the end) out of the text.
ThinkSplit split_think_tags(std::string_view text);

// The last paragraph of the reasoning (at most its last 2000 bytes, cut at a character
// boundary), or a fixed notice when there is none.
std::string synthesize_text_from_reasoning(std::string_view reasoning);

inline constexpr std::string_view kReasoningWithoutAnswer =
    "[The model produced reasoning but no final answer. Try rephrasing your question.]";

// The largest allowed token count that an error text states, for example after
// "less than or equal to `"; nullopt when none is found.
std::optional<std::uint32_t> parse_max_tokens_limit(std::string_view error_text);

// The reply hidden in a Groq "tool_use_failed" error body: the "<function=name{...}</function>"
// calls of "/error/failed_generation" as tool calls, else its plain text; nullopt when the
// body holds neither.
std::optional<CompletionResponse> recover_groq_failed_generation(std::string_view error_body);

}  // namespace velmiros::runtime
