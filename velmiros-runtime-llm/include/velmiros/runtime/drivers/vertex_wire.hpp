// The JSON records of the Vertex AI generateContent API. They are the Gemini records' twins
// with two differences: a part has no thought kind and no thought signature, and a content
// read from a reply must carry "parts". The error body is read for its message alone.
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
#include "velmiros/runtime/drivers/gemini_wire.hpp"

namespace velmiros::runtime {

struct VertexInlineData {
  std::string mime_type;
  std::string data;
  friend bool operator==(const VertexInlineData&, const VertexInlineData&) = default;
};
VELMIROS_RECORD(VertexInlineData, mime_type, data)
inline document::RecordRules velmiros_record_rules(const VertexInlineData*) {
  return {.required = {"mime_type", "data"}, .keys = {{"mime_type", "mimeType"}}};
}

struct VertexFunctionCallData {
  std::string name;
  nlohmann::json args;
  friend bool operator==(const VertexFunctionCallData&, const VertexFunctionCallData&) = default;
};
VELMIROS_RECORD(VertexFunctionCallData, name, args)
inline document::RecordRules velmiros_record_rules(const VertexFunctionCallData*) {
  return {.required = {"name", "args"}};
}

struct VertexFunctionResponseData {
  std::string name;
  nlohmann::json response;
  friend bool operator==(const VertexFunctionResponseData&,
                         const VertexFunctionResponseData&) = default;
};
VELMIROS_RECORD(VertexFunctionResponseData, name, response)
inline document::RecordRules velmiros_record_rules(const VertexFunctionResponseData*) {
  return {.required = {"name", "response"}};
}

struct VertexTextPart {
  std::string text;
  friend bool operator==(const VertexTextPart&, const VertexTextPart&) = default;
};
struct VertexInlineDataPart {
  VertexInlineData inline_data;
  friend bool operator==(const VertexInlineDataPart&, const VertexInlineDataPart&) = default;
};
struct VertexFunctionCallPart {
  VertexFunctionCallData function_call;
  friend bool operator==(const VertexFunctionCallPart&, const VertexFunctionCallPart&) = default;
};
struct VertexFunctionResponsePart {
  VertexFunctionResponseData function_response;
  friend bool operator==(const VertexFunctionResponsePart&,
                         const VertexFunctionResponsePart&) = default;
};
using VertexPart = std::variant<VertexTextPart, VertexInlineDataPart, VertexFunctionCallPart,
                                VertexFunctionResponsePart>;

struct VertexContent {
  std::optional<std::string> role;
  std::vector<VertexPart> parts;  // required when read
  friend bool operator==(const VertexContent&, const VertexContent&) = default;
};

// The request records that are written only have the Gemini shapes exactly.
using VertexFunctionDeclaration = GeminiFunctionDeclaration;
using VertexTool = GeminiTool;
using VertexGenerationConfig = GeminiGenerationConfig;

struct VertexRequest {
  std::vector<VertexContent> contents;
  std::optional<VertexContent> system_instruction;
  std::vector<VertexTool> tools;  // left out when empty
  std::optional<VertexGenerationConfig> generation_config;
};

std::string write_vertex_request(const VertexRequest& request);

struct VertexUsageMetadata {
  std::uint64_t prompt_token_count = 0;
  std::uint64_t candidates_token_count = 0;
};

struct VertexCandidate {
  std::optional<VertexContent> content;
  std::optional<std::string> finish_reason;
};

struct VertexResponse {
  std::vector<VertexCandidate> candidates;
  std::optional<VertexUsageMetadata> usage_metadata;
};

struct VertexErrorDetail {
  std::string message;
};

struct VertexErrorResponse {
  VertexErrorDetail error;
};

// Reads the JSON text of one element of a content's `parts` list.
std::expected<VertexPart, types::JsonRecordError> read_vertex_part(std::string_view text);
std::expected<VertexResponse, types::JsonRecordError> read_vertex_response(std::string_view body);
std::expected<VertexErrorResponse, types::JsonRecordError> read_vertex_error_response(
    std::string_view body);

}  // namespace velmiros::runtime
