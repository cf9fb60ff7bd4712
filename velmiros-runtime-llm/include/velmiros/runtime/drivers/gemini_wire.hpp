// The JSON records of the Gemini generateContent API: the request body, the reply (a whole
// reply or the payload of one streamed event, which share a shape) and the error body. Parts
// carry no tag: which kind a part is follows from the keys it holds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/json_record_error.hpp"

namespace velmiros::runtime {

struct GeminiInlineData {
  std::string mime_type;
  std::string data;  // base64
  friend bool operator==(const GeminiInlineData&, const GeminiInlineData&) = default;
};
VELMIROS_RECORD(GeminiInlineData, mime_type, data)
inline document::RecordRules velmiros_record_rules(const GeminiInlineData*) {
  return {.required = {"mime_type", "data"}, .keys = {{"mime_type", "mimeType"}}};
}

struct GeminiFunctionCallData {
  std::string name;
  nlohmann::json args;  // null stays null
  friend bool operator==(const GeminiFunctionCallData&, const GeminiFunctionCallData&) = default;
};
VELMIROS_RECORD(GeminiFunctionCallData, name, args)
inline document::RecordRules velmiros_record_rules(const GeminiFunctionCallData*) {
  return {.required = {"name", "args"}};
}

struct GeminiFunctionResponseData {
  std::string name;
  nlohmann::json response;
  friend bool operator==(const GeminiFunctionResponseData&,
                         const GeminiFunctionResponseData&) = default;
};
VELMIROS_RECORD(GeminiFunctionResponseData, name, response)
inline document::RecordRules velmiros_record_rules(const GeminiFunctionResponseData*) {
  return {.required = {"name", "response"}};
}

// The five kinds of part, in the order a reader tries them.
struct GeminiThoughtPart {
  std::string text;
  bool thought = false;
  std::optional<std::string> thought_signature;
  friend bool operator==(const GeminiThoughtPart&, const GeminiThoughtPart&) = default;
};
struct GeminiTextPart {
  std::string text;
  std::optional<std::string> thought_signature;
  friend bool operator==(const GeminiTextPart&, const GeminiTextPart&) = default;
};
struct GeminiInlineDataPart {
  GeminiInlineData inline_data;
  friend bool operator==(const GeminiInlineDataPart&, const GeminiInlineDataPart&) = default;
};
struct GeminiFunctionCallPart {
  GeminiFunctionCallData function_call;
  std::optional<std::string> thought_signature;
  friend bool operator==(const GeminiFunctionCallPart&, const GeminiFunctionCallPart&) = default;
};
struct GeminiFunctionResponsePart {
  GeminiFunctionResponseData function_response;
  friend bool operator==(const GeminiFunctionResponsePart&,
                         const GeminiFunctionResponsePart&) = default;
};
using GeminiPart = std::variant<GeminiThoughtPart, GeminiTextPart, GeminiInlineDataPart,
                                GeminiFunctionCallPart, GeminiFunctionResponsePart>;

struct GeminiContent {
  std::optional<std::string> role;
  std::vector<GeminiPart> parts;  // a missing key reads as empty
  friend bool operator==(const GeminiContent&, const GeminiContent&) = default;
};

struct GeminiFunctionDeclaration {
  std::string name;
  std::string description;
  nlohmann::json parameters;
};

struct GeminiTool {
  std::vector<GeminiFunctionDeclaration> function_declarations;
};

struct GeminiGenerationConfig {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_output_tokens;
};

struct GeminiRequest {
  std::vector<GeminiContent> contents;
  std::optional<GeminiContent> system_instruction;
  std::vector<GeminiTool> tools;  // left out when empty
  std::optional<GeminiGenerationConfig> generation_config;
};

nlohmann::ordered_json gemini_part_json(const GeminiPart& part);
nlohmann::ordered_json gemini_content_json(const GeminiContent& content);
// Compact JSON with the keys in the order of the records.
std::string write_gemini_request(const GeminiRequest& request);

struct GeminiUsageMetadata {
  std::uint64_t prompt_token_count = 0;
  std::uint64_t candidates_token_count = 0;
};

struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;  // held as text, whatever it says
};

struct GeminiResponse {
  std::vector<GeminiCandidate> candidates;  // a missing key reads as empty
  std::optional<GeminiUsageMetadata> usage_metadata;
};

struct GeminiErrorDetail {
  std::string message;
  std::optional<std::uint16_t> code;
  std::optional<std::string> status;
};

struct GeminiErrorResponse {
  GeminiErrorDetail error;
};

// Reads the JSON text of one element of a content's `parts` list.
std::expected<GeminiPart, types::JsonRecordError> read_gemini_part(std::string_view text);

// Reads a reply body or the data of one streamed event; the error is the reader's text with
// its line and column.
std::expected<GeminiResponse, types::JsonRecordError> read_gemini_response(std::string_view body);
std::expected<GeminiErrorResponse, types::JsonRecordError> read_gemini_error_response(
    std::string_view body);

}  // namespace velmiros::runtime
