// Tool calls that a model wrote into the text of its answer instead of the provider's tool-use
// channel: the fourteen textual forms read back into ordinary tool calls, and the small readers
// they share (the JSON call object, command-line style flags, XML entities).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/runtime/llm/completion.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

// At most this many calls are recovered from one answer; the passes stop once it is reached, so
// that an answer stuffed with call-shaped text cannot fan out into an unbounded tool batch.
inline constexpr std::size_t kMaxRecoveredToolCalls = 32;

// The JSON call object: one JSON object whose "name" (else "function", else "tool") is a string
// equal to an offered name, with its arguments under "arguments", "parameters", "args" or
// "input" (a string is read as JSON, an unreadable one gives {}); no argument key gives {}.
std::optional<std::pair<std::string, nlohmann::json>> parse_text_tool_call_args(
    std::string_view text, const std::vector<std::string>& offered_names);

// Arguments written as flags (--key value, --key "value", --key=value, a bare --flag for true),
// optionally wrapped in one pair of braces. Values are strings or true.
nlohmann::json parse_flag_style_args(std::string_view text);

// Replaces &quot; &amp; &lt; &gt; &apos;, in that order, each over the result of the one before.
std::string unescape_xml_entities(std::string_view text);

// The tool calls written as text in `text`, in the order of the passes and, within a pass, of
// the text; only names of `offered` are taken. Each call gets the id "recovered_<uuid v4>".
// The text is not changed. Never fails; at most kMaxRecoveredToolCalls calls.
std::vector<ToolCall> recover_text_tool_calls(std::string_view text,
                                              const std::vector<types::ToolDefinition>& offered);

}  // namespace velmiros::runtime
