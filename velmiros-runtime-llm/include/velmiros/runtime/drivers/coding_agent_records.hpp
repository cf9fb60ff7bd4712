// The lines that the command-line coding agents print when they stream: one JSON object per line,
// a stream event of the Claude program (with its assistant message of content blocks and its
// token counts) or of the Qwen program. Every member has a default, so an empty object and an
// empty array are events; a line is read whole, and only white space may follow the event.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/json_record_error.hpp"

namespace velmiros::runtime {

struct ClaudeMessageBlock {
  std::string type;
  std::string text;
  bool operator==(const ClaudeMessageBlock&) const = default;
};
VELMIROS_RECORD(ClaudeMessageBlock, type, text)

struct ClaudeAssistantMessage {
  std::vector<ClaudeMessageBlock> content;
  bool operator==(const ClaudeAssistantMessage&) const = default;
};
VELMIROS_RECORD(ClaudeAssistantMessage, content)

struct ClaudeUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const ClaudeUsage&) const = default;
};
VELMIROS_RECORD(ClaudeUsage, input_tokens, output_tokens)

struct ClaudeStreamEvent {
  std::string type;
  std::optional<std::string> content;
  std::optional<std::string> result;
  std::optional<ClaudeAssistantMessage> message;
  std::optional<ClaudeUsage> usage;
  bool operator==(const ClaudeStreamEvent&) const = default;
};
VELMIROS_RECORD(ClaudeStreamEvent, type, content, result, message, usage)

struct QwenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const QwenUsage&) const = default;
};
VELMIROS_RECORD(QwenUsage, input_tokens, output_tokens)

struct QwenStreamEvent {
  std::string type;
  std::optional<std::string> content;
  std::optional<std::string> result;
  std::optional<QwenUsage> usage;
  bool operator==(const QwenStreamEvent&) const = default;
};
VELMIROS_RECORD(QwenStreamEvent, type, content, result, usage)

// The whole answer of the JSON form: the reply is `result`, else `content`, else `text`.
struct ClaudeJsonOutput {
  std::optional<std::string> result;
  std::optional<std::string> content;
  std::optional<std::string> text;
  std::optional<ClaudeUsage> usage;
  std::optional<double> cost_usd;  // read, not used
  bool operator==(const ClaudeJsonOutput&) const = default;
};
VELMIROS_RECORD(ClaudeJsonOutput, result, content, text, usage, cost_usd)

struct QwenJsonOutput {
  std::optional<std::string> result;
  std::optional<std::string> content;
  std::optional<std::string> text;
  std::optional<QwenUsage> usage;
  std::optional<double> cost_usd;  // read, not used
  bool operator==(const QwenJsonOutput&) const = default;
};
VELMIROS_RECORD(QwenJsonOutput, result, content, text, usage, cost_usd)

// Each reads one whole JSON text; the error is the reader's message with " at line L column C".
std::expected<ClaudeStreamEvent, types::JsonRecordError> read_claude_stream_event(
    std::string_view line);
std::expected<ClaudeAssistantMessage, types::JsonRecordError> read_claude_assistant_message(
    std::string_view text);
std::expected<ClaudeMessageBlock, types::JsonRecordError> read_claude_message_block(
    std::string_view text);
std::expected<QwenStreamEvent, types::JsonRecordError> read_qwen_stream_event(
    std::string_view line);
std::expected<ClaudeJsonOutput, types::JsonRecordError> read_claude_json_output(
    std::string_view text);
std::expected<QwenJsonOutput, types::JsonRecordError> read_qwen_json_output(std::string_view text);

}  // namespace velmiros::runtime
