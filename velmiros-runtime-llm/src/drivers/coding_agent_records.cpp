// Readers of the coding agents' stream lines.
#include "velmiros/runtime/drivers/coding_agent_records.hpp"

#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

std::expected<ClaudeStreamEvent, types::JsonRecordError> read_claude_stream_event(
    std::string_view line) {
  return read_wire_record<ClaudeStreamEvent>(line);
}

std::expected<ClaudeAssistantMessage, types::JsonRecordError> read_claude_assistant_message(
    std::string_view text) {
  return read_wire_record<ClaudeAssistantMessage>(text);
}

std::expected<ClaudeMessageBlock, types::JsonRecordError> read_claude_message_block(
    std::string_view text) {
  return read_wire_record<ClaudeMessageBlock>(text);
}

std::expected<QwenStreamEvent, types::JsonRecordError> read_qwen_stream_event(
    std::string_view line) {
  return read_wire_record<QwenStreamEvent>(line);
}

std::expected<ClaudeJsonOutput, types::JsonRecordError> read_claude_json_output(
    std::string_view text) {
  return read_wire_record<ClaudeJsonOutput>(text);
}

std::expected<QwenJsonOutput, types::JsonRecordError> read_qwen_json_output(std::string_view text) {
  return read_wire_record<QwenJsonOutput>(text);
}

}  // namespace velmiros::runtime
