// A tool call that a model asks for, by name with its arguments, as the native inference
// responses carry it in JSON.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct ToolCall {
  std::string name;
  nlohmann::json args;  // any JSON value, normally an object; null included
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
VELMIROS_RECORD(ToolCall, name, args)
VELMIROS_RECORD_CODEC(ToolCall)
inline RecordRules velmiros_record_rules(const ToolCall*) {
  return {.required = {"name", "args"}};
}

// From JSON text: an object (named form) or an array of exactly the name and the arguments.
std::expected<ToolCall, ReadError> read_tool_call_json(std::string_view text);
std::expected<ToolCall, ReadError> read_tool_call_value(const Value& value);
// A JSON array of tool calls in array order; the first failing element fails the list.
std::expected<std::vector<ToolCall>, ReadError> read_tool_calls_json(std::string_view text);
std::expected<std::vector<ToolCall>, ReadError> read_tool_calls_value(const Value& value);

}  // namespace velmiros::types
