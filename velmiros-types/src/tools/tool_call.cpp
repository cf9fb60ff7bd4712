// Reading tool calls from JSON.
#include "velmiros/types/tools/tool_call.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::types {

std::expected<ToolCall, ReadError> read_tool_call_json(std::string_view text) {
  return read_json_text<ToolCall>(text);
}

std::expected<ToolCall, ReadError> read_tool_call_value(const Value& value) {
  return read_value<ToolCall>(value, kTextReading);
}

std::expected<std::vector<ToolCall>, ReadError> read_tool_calls_json(std::string_view text) {
  return read_json_text<std::vector<ToolCall>>(text);
}

std::expected<std::vector<ToolCall>, ReadError> read_tool_calls_value(const Value& value) {
  return read_value<std::vector<ToolCall>>(value, kTextReading);
}

VELMIROS_RECORD_CODEC_DEFINITION(ToolCall)

}  // namespace velmiros::types
