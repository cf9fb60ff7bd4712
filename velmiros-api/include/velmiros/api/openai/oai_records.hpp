// The records of the OpenAI-compatible endpoints: the chat-completion request as other
// programs send it, the whole answer, the chunks of a streamed answer, the model list and the
// error body, with their JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api::openai {

struct OaiImageUrlRef {
  std::string url;
};

struct OaiContentPart {
  struct Text {
    std::string text;
  };
  struct ImageUrl {
    OaiImageUrlRef image_url;
  };
  std::variant<Text, ImageUrl> value;
};

// Text, a list of parts, or none (JSON null or an absent member).
using OaiContent = std::variant<std::monostate, std::string, std::vector<OaiContentPart>>;

struct OaiMessage {
  std::string role;
  OaiContent content;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<OaiMessage> messages;
  bool stream = false;
  // Read and carried; nothing acts on them.
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
};

// The body of POST /v1/chat/completions as the JSON extractor reads it: keys matched exactly,
// unknown keys skipped, a repeated or missing member refused, and the array forms accepted.
// One element of a message's content list: an object tagged by `type` (the name "text" or
// "image_url", or the number 0 or 1) or an array of the tag and the variant's one member.
std::expected<OaiContentPart, document::ReadError> read_oai_content_part(
    const document::Value& element);

std::expected<ChatCompletionRequest, types::JsonBodyRejection> read_chat_completion_request(
    std::optional<std::string_view> content_type, std::string_view body);

struct ChatCompletionUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

struct ChatCompletionResponse {
  std::string id;
  std::uint64_t created = 0;
  std::string model;
  std::optional<std::string> content;  // the reply of the single choice
  ChatCompletionUsage usage;
};

// The whole answer as a JSON value: members sorted by name at every level.
std::string chat_completion_json(const ChatCompletionResponse& response);

struct FunctionCallDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ToolCallDelta {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;
  FunctionCallDelta function;
};

struct ChatCompletionDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
};

// One entry of a chunk's "choices".
struct ChunkChoice {
  std::uint32_t index = 0;
  ChatCompletionDelta delta;
  std::optional<std::string> finish_reason;
};

// Compact JSON: "index", "delta", then "finish_reason", null when none; nothing left out.
std::string serialize_chunk_choice(const ChunkChoice& choice);
// Compact JSON: "index", "id" and "type" only when present, then "function" (an empty object
// without name and arguments).
std::string serialize_tool_call_delta(const ToolCallDelta& call);

// One chunk of a streamed answer as compact JSON in declared member order; absent members of
// the delta are left out, an absent finish reason is null.
std::string chunk_json(std::string_view id, std::uint64_t created, std::string_view model,
                       const ChatCompletionDelta& delta,
                       const std::optional<std::string>& finish_reason);

struct ModelInfo {
  std::string id;
  std::uint64_t created = 0;
  std::string owned_by;
};

// The model list as a JSON value, members sorted.
std::string model_list_json(const std::vector<ModelInfo>& models);

// {"error": {"code"?, "message", "type"}} with sorted members.
std::string oai_error_json(std::string_view message, std::string_view type,
                           const std::optional<std::string>& code = std::nullopt);

}  // namespace velmiros::api::openai
