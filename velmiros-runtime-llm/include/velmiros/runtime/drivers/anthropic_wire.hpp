// The JSON records of the Anthropic Messages API: the request body with its prompt-cache
// markers, the non-streaming reply and the error body, and the conversions of the system's
// messages, content blocks, tool definitions and system prompt into request records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/messages/message.hpp"
#include "velmiros/types/records/json_record_error.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

// ---- written --------------------------------------------------------------------------------

struct ApiCacheControl {
  std::string type = "ephemeral";
  friend bool operator==(const ApiCacheControl&, const ApiCacheControl&) = default;
};

struct ApiSystemBlock {
  std::string type = "text";
  std::string text;
  std::optional<ApiCacheControl> cache_control;
  friend bool operator==(const ApiSystemBlock&, const ApiSystemBlock&) = default;
};

// A plain string, or a list of system blocks.
using ApiSystem = std::variant<std::string, std::vector<ApiSystemBlock>>;

struct ApiImageSource {
  std::string type = "base64";
  std::string media_type;
  std::string data;
  friend bool operator==(const ApiImageSource&, const ApiImageSource&) = default;
};

struct ApiTextBlock {
  std::string text;
  std::optional<ApiCacheControl> cache_control;
  friend bool operator==(const ApiTextBlock&, const ApiTextBlock&) = default;
};
struct ApiImageBlock {
  ApiImageSource source;
  std::optional<ApiCacheControl> cache_control;
  friend bool operator==(const ApiImageBlock&, const ApiImageBlock&) = default;
};
struct ApiToolUseBlock {
  std::string id;
  std::string name;
  nlohmann::json input;
  friend bool operator==(const ApiToolUseBlock&, const ApiToolUseBlock&) = default;
};
struct ApiToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;  // written only when true
  std::optional<ApiCacheControl> cache_control;
  friend bool operator==(const ApiToolResultBlock&, const ApiToolResultBlock&) = default;
};
// One block of a message's content, written with its "type" first.
using ApiContentBlock =
    std::variant<ApiTextBlock, ApiImageBlock, ApiToolUseBlock, ApiToolResultBlock>;

// A plain string, or a list of blocks (possibly empty).
using ApiContent = std::variant<std::string, std::vector<ApiContentBlock>>;

struct ApiMessage {
  std::string role;  // "user" or "assistant"
  ApiContent content;
  friend bool operator==(const ApiMessage&, const ApiMessage&) = default;
};

struct ApiTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

struct ApiRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::optional<ApiSystem> system;
  std::vector<ApiMessage> messages;
  std::vector<ApiTool> tools;  // left out when empty
  std::optional<float> temperature;
  bool stream = false;  // written only when true
};

// Compact JSON with the keys in the order of the records.
std::string write_api_request(const ApiRequest& request);

// The role "assistant" for assistant messages and "user" for every other; plain text stays a
// string, blocks go through to_api_block.
ApiMessage to_api_message(const types::Message& message);
// Text, image, tool use (with an object input) and tool result; nothing for thinking and
// unknown blocks.
std::optional<ApiContentBlock> to_api_block(const types::ContentBlock& block);
std::vector<ApiTool> to_api_tools(std::span<const types::ToolDefinition> tools);
// None: no "system". Empty: the empty string, unmarked. Otherwise one marked text block.
std::optional<ApiSystem> system_with_cache_control(const std::optional<std::string>& system);
// Marks the last block of the second-to-last message when it is text, image or tool result.
void mark_cache_breakpoint(std::vector<ApiMessage>& messages);

// ---- read -----------------------------------------------------------------------------------

struct ResponseTextBlock {
  std::string text;
};
struct ResponseToolUseBlock {
  std::string id;
  std::string name;
  nlohmann::json input;
};
struct ResponseThinkingBlock {
  std::string thinking;
};
// A reply content block, tagged by "type" ("text", "tool_use", "thinking"); any other type
// makes the whole reply unreadable.
using ResponseContentBlock =
    std::variant<ResponseTextBlock, ResponseToolUseBlock, ResponseThinkingBlock>;

struct ApiUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
};
VELMIROS_RECORD(ApiUsage, input_tokens, output_tokens, cache_creation_input_tokens,
                cache_read_input_tokens)
inline document::RecordRules velmiros_record_rules(const ApiUsage*) {
  return {.required = {"input_tokens", "output_tokens"}};
}

struct ApiResponse {
  std::vector<ResponseContentBlock> content;
  std::string stop_reason;
  ApiUsage usage;
};

struct ApiErrorDetail {
  std::string message;
};
VELMIROS_RECORD(ApiErrorDetail, message)
inline document::RecordRules velmiros_record_rules(const ApiErrorDetail*) {
  return {.required = {"message"}};
}

struct ApiErrorResponse {
  ApiErrorDetail error;
};
VELMIROS_RECORD(ApiErrorResponse, error)
inline document::RecordRules velmiros_record_rules(const ApiErrorResponse*) {
  return {.required = {"error"}};
}

std::expected<ApiResponse, types::JsonRecordError> read_api_response(std::string_view body);
std::expected<ApiErrorResponse, types::JsonRecordError> read_api_error_response(
    std::string_view body);

}  // namespace velmiros::runtime
