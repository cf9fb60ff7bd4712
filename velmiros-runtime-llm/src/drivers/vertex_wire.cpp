// The Vertex AI generateContent records: the Gemini conversions with Vertex's two differences.
#include "velmiros/runtime/drivers/vertex_wire.hpp"

#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

// Turns Vertex JSON replies into typed records, and turns a Vertex request into JSON by first
// copying it into its Gemini twin. Reading and writing take different paths: replies go through
// read_wire_record, guided by the field lists, required fields and key spellings declared per
// record, while requests pass through as_gemini_content and as_gemini_part to
// write_gemini_request. A part carries no type tag, so the codec for VertexPart has to find out
// which of the four kinds it is. The functions share no state and can be called in any order.
BOOST_DESCRIBE_STRUCT(VertexTextPart, (), (text))
BOOST_DESCRIBE_STRUCT(VertexInlineDataPart, (), (inline_data))
BOOST_DESCRIBE_STRUCT(VertexFunctionCallPart, (), (function_call))
BOOST_DESCRIBE_STRUCT(VertexFunctionResponsePart, (), (function_response))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const VertexTextPart*) {
  // The unnamed pointer parameter is never read; its type alone picks the overload.
  return "VertexPart::Text";
}
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const VertexInlineDataPart*) {
  return "VertexPart::InlineData";
}
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const VertexFunctionCallPart*) {
  return "VertexPart::FunctionCall";
}
[[maybe_unused]] constexpr std::string_view velmiros_record_name(
    const VertexFunctionResponsePart*) {
  return "VertexPart::FunctionResponse";
}
// No key map is needed here, because the field and its JSON key are both spelled "text".
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexTextPart*) {
  return {.required = {"text"}, .kind = "struct variant"};
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexInlineDataPart*) {
  // The required list uses the C++ field name, and the key map gives its JSON spelling:
  // inline_data is looked for as "inlineData". A renamed field has to change in both places and in
  // the describe macro.
  return {.required = {"inline_data"},
          .kind = "struct variant",
          .keys = {{"inline_data", "inlineData"}}};
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexFunctionCallPart*) {
  return {.required = {"function_call"},
          .kind = "struct variant",
          .keys = {{"function_call", "functionCall"}}};
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexFunctionResponsePart*) {
  return {.required = {"function_response"},
          .kind = "struct variant",
          .keys = {{"function_response", "functionResponse"}}};
}

}  // namespace velmiros::runtime

template <>
struct velmiros::document::ValueCodec<velmiros::runtime::VertexPart> {
  static std::expected<velmiros::runtime::VertexPart, ReadError> read(const Value& v,
                                                                      const ReadOptions& o) {
    using namespace velmiros::runtime;
    // With no tag in the JSON, the required key tells the kinds apart: {"functionCall": {...}} has
    // neither "text" nor "inlineData", so it fits neither of the first two alternatives.
    return read_untagged<VertexPart, VertexTextPart, VertexInlineDataPart, VertexFunctionCallPart,
                         VertexFunctionResponsePart>(v, o, "VertexPart");
  }
  // Gives an empty Value whatever the part holds. Parts reach a request as Gemini parts through
  // write_vertex_request, so this codec serves reading only.
  static Value write(const velmiros::runtime::VertexPart&, const WriteOptions&) { return Value(); }
};

namespace velmiros::runtime {

VELMIROS_RECORD(VertexContent, role, parts)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexContent*) {
  // Only parts is required; role is left out of the list.
  return {.required = {"parts"}};
}
VELMIROS_RECORD(VertexUsageMetadata, prompt_token_count, candidates_token_count)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexUsageMetadata*) {
  return {.keys = {{"prompt_token_count", "promptTokenCount"},
                   {"candidates_token_count", "candidatesTokenCount"}}};
}
VELMIROS_RECORD(VertexCandidate, content, finish_reason)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexCandidate*) {
  return {.keys = {{"finish_reason", "finishReason"}}};
}
VELMIROS_RECORD(VertexResponse, candidates, usage_metadata)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexResponse*) {
  return {.keys = {{"usage_metadata", "usageMetadata"}}};
}
VELMIROS_RECORD(VertexErrorDetail, message)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexErrorDetail*) {
  return {.required = {"message"}};
}
VELMIROS_RECORD(VertexErrorResponse, error)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const VertexErrorResponse*) {
  return {.required = {"error"}};
}

namespace {

// Each Vertex part has the key layout of its Gemini twin, without a signature.
GeminiPart as_gemini_part(const VertexPart& part) {
  // The last branch takes whatever kind the earlier tests did not name. A fifth alternative would
  // land there too, and would compile only if it had a matching function_response field, so give
  // it a branch of its own.
  return std::visit(
      [](const auto& p) -> GeminiPart {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, VertexTextPart>) {
          return GeminiTextPart{p.text, std::nullopt};
        } else if constexpr (std::is_same_v<P, VertexInlineDataPart>) {
          return GeminiInlineDataPart{{p.inline_data.mime_type, p.inline_data.data}};
        } else if constexpr (std::is_same_v<P, VertexFunctionCallPart>) {
          return GeminiFunctionCallPart{{p.function_call.name, p.function_call.args}, std::nullopt};
        } else {
          return GeminiFunctionResponsePart{
              {p.function_response.name, p.function_response.response}};
        }
      },
      part);
}

GeminiContent as_gemini_content(const VertexContent& content) {
  GeminiContent out{content.role, {}};
  // Parts are appended one by one, so their order is kept; empty content gives an empty list.
  for (const auto& part : content.parts) out.parts.push_back(as_gemini_part(part));
  return out;
}

}  // namespace

std::string write_vertex_request(const VertexRequest& request) {
  GeminiRequest twin;
  for (const auto& content : request.contents) twin.contents.push_back(as_gemini_content(content));
  // An absent system instruction stays absent in the twin instead of becoming empty content.
  if (request.system_instruction) {
    twin.system_instruction = as_gemini_content(*request.system_instruction);
  }
  twin.tools = request.tools;
  twin.generation_config = request.generation_config;
  return write_gemini_request(twin);
}

std::expected<VertexPart, types::JsonRecordError> read_vertex_part(std::string_view text) {
  return read_part_text<VertexPart>(text);
}

// The stream reader calls this for each data payload and skips a payload that gives an error.
std::expected<VertexResponse, types::JsonRecordError> read_vertex_response(std::string_view body) {
  return read_wire_record<VertexResponse>(body);
}

std::expected<VertexErrorResponse, types::JsonRecordError> read_vertex_error_response(
    std::string_view body) {
  return read_wire_record<VertexErrorResponse>(body);
}

}  // namespace velmiros::runtime
