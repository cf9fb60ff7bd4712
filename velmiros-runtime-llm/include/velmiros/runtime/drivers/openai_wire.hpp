// The JSON records of the OpenAI chat-completions protocol: the request body the driver writes
// (messages with their content parts and tool calls, tool offers, the call's settings) and the
// non-streaming reply it reads (choices, usage, token log-probabilities). Streamed chunks are
// looked up key by key by the streaming reader instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/json_record_error.hpp"

namespace velmiros::runtime {

// ---- written --------------------------------------------------------------------------------

struct OaiImageUrlRef {
  std::string url;  // a "data:<media type>;base64,<data>" URL
};

struct OaiTextPart {
  std::string text;
};
struct OaiImagePart {
  OaiImageUrlRef image_url;
};
// One part of a message's content list, written with its "type" first.
using OaiContentPart = std::variant<OaiTextPart, OaiImagePart>;

// Plain text (a JSON string) or a list of parts (a JSON array).
using OaiMessageContent = std::variant<std::string, std::vector<OaiContentPart>>;

struct OaiFunction {
  std::string name;
  std::string arguments;  // the call's input as JSON text
  friend bool operator==(const OaiFunction&, const OaiFunction&) = default;
};
VELMIROS_RECORD(OaiFunction, name, arguments)
inline document::RecordRules velmiros_record_rules(const OaiFunction*) {
  return {.required = {"name", "arguments"}};
}

struct OaiToolCall {
  std::string id;
  std::string type = "function";
  OaiFunction function;
  friend bool operator==(const OaiToolCall&, const OaiToolCall&) = default;
};
VELMIROS_RECORD(OaiToolCall, id, type, function)
inline document::RecordRules velmiros_record_rules(const OaiToolCall*) {
  return {.required = {"id", "type", "function"}};
}

struct OaiMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::optional<OaiMessageContent> content;
  std::optional<std::vector<OaiToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> reasoning_content;
  // A text content lent by the caller instead of held, written in the place of `content` (left
  // empty then): a text of the completion request (its system prompt, a message's plain text),
  // which outlives the request written from it.
  std::optional<std::string_view> lent_text;
  // The lent text is much like one written before on this thread (the turn's system prompt,
  // sent again in each call): the escaped form of their shared start is reused. Each text
  // written so replaces the one kept, so only the prompt is lent this way.
  bool lent_like_before = false;
};

struct OaiToolDef {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  // When set, the compact JSON text of the parameters, written in their place (`parameters`
  // is then left null): the driver keeps each tool schema's rewritten text between calls.
  std::shared_ptr<const std::string> parameters_text;
};

struct OaiTool {
  std::string type = "function";
  OaiToolDef function;
};

// The body of one chat-completions call. Unset optional keys are left out; "stream" and
// "logprobs" are written only when true.
struct OaiRequest {
  std::string model;
  std::vector<OaiMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<float> temperature;
  std::vector<OaiTool> tools;  // left out when empty
  std::optional<nlohmann::json> tool_choice;
  bool stream = false;
  std::optional<nlohmann::json> stream_options;
  std::optional<nlohmann::json> thinking;
  bool logprobs = false;
  std::optional<std::uint8_t> top_logprobs;
};

nlohmann::ordered_json oai_message_json(const OaiMessage& message);
// Compact JSON with the keys in the order of the record.
std::string write_oai_request(const OaiRequest& request);

// The same text with the escaped form of the first message lent "like before" (the system
// prompt) left out and held as a piece of its own, kept by the writer between calls: `text`'s
// first `piece_at` bytes, the piece, then the rest of `text` make write_oai_request's text. A
// request sent from the three copies none of the prompt.
struct OaiRequestPieces {
  std::string text;
  std::shared_ptr<const std::string> piece;
  std::size_t piece_at = 0;
};
OaiRequestPieces write_oai_request_pieces(const OaiRequest& request);

// ---- read -----------------------------------------------------------------------------------

// The reading of a reply record that may also come as an array: the array holds an element for
// every field, the optional ones too, so a short one is refused even where a table could leave
// those fields out.
template <typename T>
struct WholeArrayRecordCodec {
  static std::expected<T, document::ReadError> read(const document::Value& value,
                                                    const document::ReadOptions& options) {
    auto record = document::read_record<T>(value, options);
    if (!record || !value.is_array()) return record;
    constexpr std::size_t kFields = boost::mp11::mp_size<document::RecordMembers<T>>::value;
    if (value.as_array().size() >= kFields) return record;
    document::ReadError error = document::read_errors::invalid_length(
        value.as_array().size(), "struct " + std::string(document::record_name<T>()) + " with " +
                                     std::to_string(kFields) + " elements");
    error.position = value.end;
    error.end_position = value.end;
    return std::unexpected(std::move(error));
  }
  static document::Value write(const T& record, const document::WriteOptions& options) {
    return document::write_record(record, options);
  }
};

struct OaiTopLogprob {
  std::string token;
  float logprob = 0;
};
VELMIROS_RECORD(OaiTopLogprob, token, logprob)
inline document::RecordRules velmiros_record_rules(const OaiTopLogprob*) {
  return {.required = {"token", "logprob"}};
}

// One sampled token of the reply, with the alternatives considered at its position.
struct OaiTokenLogprob {
  std::string token;
  float logprob = 0;  // natural logarithm of the token's probability
  std::vector<OaiTopLogprob> top_logprobs;
};
VELMIROS_RECORD(OaiTokenLogprob, token, logprob, top_logprobs)
inline document::RecordRules velmiros_record_rules(const OaiTokenLogprob*) {
  return {.required = {"token", "logprob"}};
}

struct OaiChoiceLogprobs {
  std::vector<OaiTokenLogprob> content;
};
VELMIROS_RECORD(OaiChoiceLogprobs, content)

struct OaiResponseMessage {
  std::optional<std::string> content;
  std::optional<std::vector<OaiToolCall>> tool_calls;
  std::optional<std::string> reasoning_content;
};
VELMIROS_RECORD(OaiResponseMessage, content, tool_calls, reasoning_content)
const WholeArrayRecordCodec<OaiResponseMessage>* velmiros_value_codec(const OaiResponseMessage*);

struct OaiChoice {
  OaiResponseMessage message;
  std::optional<std::string> finish_reason;
  std::optional<OaiChoiceLogprobs> logprobs;
};
VELMIROS_RECORD(OaiChoice, message, finish_reason, logprobs)
inline document::RecordRules velmiros_record_rules(const OaiChoice*) {
  return {.required = {"message"}};
}
const WholeArrayRecordCodec<OaiChoice>* velmiros_value_codec(const OaiChoice*);

struct OaiUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<double> cost;  // US dollars, where the provider reports it
};
VELMIROS_RECORD(OaiUsage, prompt_tokens, completion_tokens, cost)
inline document::RecordRules velmiros_record_rules(const OaiUsage*) {
  return {.required = {"prompt_tokens", "completion_tokens"}};
}
const WholeArrayRecordCodec<OaiUsage>* velmiros_value_codec(const OaiUsage*);

struct OaiResponse {
  std::vector<OaiChoice> choices;
  std::optional<OaiUsage> usage;
};
VELMIROS_RECORD(OaiResponse, choices, usage)
inline document::RecordRules velmiros_record_rules(const OaiResponse*) {
  return {.required = {"choices"}};
}
const WholeArrayRecordCodec<OaiResponse>* velmiros_value_codec(const OaiResponse*);

// Reads a whole reply body; the error is the reader's text with its line and column.
std::expected<OaiResponse, types::JsonRecordError> read_oai_response(std::string_view body);
// The reply read straight from its text, for the replies the record reader would read to the
// same record; nullopt at any doubt (read_oai_response then leaves the body to the record
// reader, which decides and words the error).
std::optional<OaiResponse> read_oai_response_directly(std::string_view body);

}  // namespace velmiros::runtime
