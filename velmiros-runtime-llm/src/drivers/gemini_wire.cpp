// Conversions into the Gemini generateContent records and the readers of its replies, streamed
// events and error body.
#include "velmiros/runtime/drivers/gemini_wire.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

// The part records and the reply records are read only here.
BOOST_DESCRIBE_STRUCT(GeminiThoughtPart, (), (text, thought, thought_signature))
BOOST_DESCRIBE_STRUCT(GeminiTextPart, (), (text, thought_signature))
BOOST_DESCRIBE_STRUCT(GeminiInlineDataPart, (), (inline_data))
BOOST_DESCRIBE_STRUCT(GeminiFunctionCallPart, (), (function_call, thought_signature))
BOOST_DESCRIBE_STRUCT(GeminiFunctionResponsePart, (), (function_response))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const GeminiThoughtPart*) {
  return "GeminiPart::Thought";
}
// These overloads take a pointer merely to select the record type; the pointer's value is not
// used, so the parameter has no name.
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const GeminiTextPart*) {
  return "GeminiPart::Text";
}
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const GeminiInlineDataPart*) {
  return "GeminiPart::InlineData";
}
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const GeminiFunctionCallPart*) {
  return "GeminiPart::FunctionCall";
}
[[maybe_unused]] constexpr std::string_view velmiros_record_name(
    const GeminiFunctionResponsePart*) {
  return "GeminiPart::FunctionResponse";
}
// Required members go by their C++ names, while `keys` pairs such a name with its camelCase
// spelling on the wire. The signature is not required, so a thought without one is still a
// thought.
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiThoughtPart*) {
  return {.required = {"text", "thought"},
          .kind = "struct variant",
          .keys = {{"thought_signature", "thoughtSignature"}}};
}
// Requires less than the thought part does: an object with both "text" and "thought" meets the two
// rules, so the kinds cannot be told apart by this rule alone.
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiTextPart*) {
  return {.required = {"text"},
          .kind = "struct variant",
          .keys = {{"thought_signature", "thoughtSignature"}}};
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiInlineDataPart*) {
  return {.required = {"inline_data"},
          .kind = "struct variant",
          .keys = {{"inline_data", "inlineData"}}};
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiFunctionCallPart*) {
  return {.required = {"function_call"},
          .kind = "struct variant",
          .keys = {{"function_call", "functionCall"}, {"thought_signature", "thoughtSignature"}}};
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiFunctionResponsePart*) {
  return {.required = {"function_response"},
          .kind = "struct variant",
          .keys = {{"function_response", "functionResponse"}}};
}

}  // namespace velmiros::runtime

// The specialisation stands at global scope because the template belongs to `velmiros::document`,
// which `velmiros::runtime` does not enclose. It must come before anything that instantiates the
// codec for a part, such as the content record below with its list of parts.
template <>
struct velmiros::document::ValueCodec<velmiros::runtime::GeminiPart> {
  static std::expected<velmiros::runtime::GeminiPart, ReadError> read(const Value& v,
                                                                      const ReadOptions& o) {
    using namespace velmiros::runtime;
    // The wire carries no tag that names the kind of a part; the members present decide it.
    // Thought is listed before text because the text rules also fit a thought, so keep that order
    // when adding a kind.
    return read_untagged<GeminiPart, GeminiThoughtPart, GeminiTextPart, GeminiInlineDataPart,
                         GeminiFunctionCallPart, GeminiFunctionResponsePart>(v, o, "GeminiPart");
  }
  // Yields an empty value whatever the part holds. Parts are written for requests by
  // gemini_part_json, so a new kind of part has to be added there.
  static Value write(const velmiros::runtime::GeminiPart&, const WriteOptions&) { return Value(); }
};

namespace velmiros::runtime {

VELMIROS_RECORD(GeminiContent, role, parts)
VELMIROS_RECORD(GeminiUsageMetadata, prompt_token_count, candidates_token_count)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiUsageMetadata*) {
  // Nothing is marked as required here, in contrast to the part rules: streamed chunks need not
  // all carry the same members.
  return {.keys = {{"prompt_token_count", "promptTokenCount"},
                   {"candidates_token_count", "candidatesTokenCount"}}};
}
VELMIROS_RECORD(GeminiCandidate, content, finish_reason)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiCandidate*) {
  return {.keys = {{"finish_reason", "finishReason"}}};
}
VELMIROS_RECORD(GeminiResponse, candidates, usage_metadata)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiResponse*) {
  return {.keys = {{"usage_metadata", "usageMetadata"}}};
}
VELMIROS_RECORD(GeminiErrorDetail, message, code, status)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiErrorDetail*) {
  // An error body must have a message to be read as one; the code and the status may be absent.
  return {.required = {"message"}};
}
VELMIROS_RECORD(GeminiErrorResponse, error)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const GeminiErrorResponse*) {
  return {.required = {"error"}};
}

using Json = nlohmann::ordered_json;

// Builds the wire form of one part. The ordered JSON type keeps members in the order they are
// inserted, so the text sent is the same for equal input.
Json gemini_part_json(const GeminiPart& part) {
  return std::visit(
      [](const auto& p) -> Json {
        using P = std::decay_t<decltype(p)>;
        Json out;
        if constexpr (std::is_same_v<P, GeminiThoughtPart>) {
          // A braced list whose elements are all pairs starting with a string becomes a JSON
          // object, here with two members, and not an array of arrays.
          out = {{"text", p.text}, {"thought", p.thought}};
          // The signature is left out when absent and not written as null.
          if (p.thought_signature) out["thoughtSignature"] = *p.thought_signature;
        } else if constexpr (std::is_same_v<P, GeminiTextPart>) {
          out = {{"text", p.text}};
          if (p.thought_signature) out["thoughtSignature"] = *p.thought_signature;
        } else if constexpr (std::is_same_v<P, GeminiInlineDataPart>) {
          // The nested braces give an object within an object:
          // {"inlineData":{"mimeType":...,"data":...}}.
          out = {{"inlineData",
                  {{"mimeType", p.inline_data.mime_type}, {"data", p.inline_data.data}}}};
        } else if constexpr (std::is_same_v<P, GeminiFunctionCallPart>) {
          out = {
              {"functionCall", {{"name", p.function_call.name}, {"args", p.function_call.args}}}};
          if (p.thought_signature) out["thoughtSignature"] = *p.thought_signature;
        } else {
          // The last kind is handled by the plain else branch. A kind added to the variant lands
          // here and fails to compile unless it has a `function_response` member of this shape.
          out = {
              {"functionResponse",
               {{"name", p.function_response.name}, {"response", p.function_response.response}}}};
        }
        return out;
      },
      part);
}

Json gemini_content_json(const GeminiContent& content) {
  // Begun as an empty object because a default JSON value is null; in the same way "parts" is
  // written as [] when there are none.
  Json out = Json::object();
  if (content.role) out["role"] = *content.role;
  Json parts = Json::array();
  for (const auto& part : content.parts) parts.push_back(gemini_part_json(part));
  out["parts"] = std::move(parts);
  return out;
}

namespace {

// The system instruction as gemini_content_json writes it, its texts written straight: the
// turn's next call sends it again, and its escaped text is reused from the thread's last
// request as far as the two agree.
void append_system_instruction(std::string& out, const GeminiContent& content) {
  // Has to produce the same members in the same order as gemini_content_json. One text part "Hi"
  // without a role gives {"parts":[{"text":"Hi"}]}.
  out += '{';
  if (content.role) {
    out += "\"role\":";
    document::append_dumped_json_string(out, *content.role);
    out += ',';
  }
  out += "\"parts\":[";
  bool first = true;
  for (const auto& part : content.parts) {
    // The comma goes before each part but the first, so an empty list leaves the brackets empty
    // and no comma trails.
    if (!first) out += ',';
    first = false;
    const auto* text = std::get_if<GeminiTextPart>(&part);
    if (!text) {
      // Other kinds of part go through the JSON tree; just the text parts are written by hand.
      append_compact_json(out, gemini_part_json(part));
      continue;
    }
    out += "{\"text\":";
    // The reusing call is kept for the part texts; the role and the signature are escaped the
    // ordinary way.
    document::append_dumped_json_string_reusing(out, text->text);
    if (text->thought_signature) {
      out += ",\"thoughtSignature\":";
      document::append_dumped_json_string(out, *text->thought_signature);
    }
    out += '}';
  }
  out += "]}";
}

}  // namespace

// Writes contents, systemInstruction, tools and generationConfig in that order. Contents is
// written even when empty, and the other three appear when the request has them.
std::string write_gemini_request(const GeminiRequest& request) {
  // The members in the record's order; the system instruction is written straight, the others
  // from a tree of them.
  Json contents = Json::array();
  for (const auto& content : request.contents) contents.push_back(gemini_content_json(content));
  // Opens the object that the last append closes; between the two, `out` is an unfinished JSON
  // text, and each piece added must bring its own leading comma.
  std::string out = "{\"contents\":";
  append_compact_json(out, contents);
  if (request.system_instruction) {
    out += ",\"systemInstruction\":";
    append_system_instruction(out, *request.system_instruction);
  }
  // Gathers the remaining members. Its own braces must not reach the output, since the members
  // continue the object already open in `out`.
  Json body = Json::object();
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      Json declarations = Json::array();
      for (const auto& declaration : tool.function_declarations) {
        declarations.push_back({{"name", declaration.name},
                                {"description", declaration.description},
                                {"parameters", declaration.parameters}});
      }
      // Each tool becomes an object of its own around its declarations, so the grouping of the
      // request is kept and not flattened into one list.
      tools.push_back({{"functionDeclarations", std::move(declarations)}});
    }
    body["tools"] = std::move(tools);
  }
  // A config that is present but has neither value set is still written, as an empty object.
  if (request.generation_config) {
    Json config = Json::object();
    if (request.generation_config->temperature) {
      config["temperature"] = wire_float(*request.generation_config->temperature);
    }
    if (request.generation_config->max_output_tokens) {
      config["maxOutputTokens"] = *request.generation_config->max_output_tokens;
    }
    body["generationConfig"] = std::move(config);
  }
  // Appends the members of `body` to the open object, which is why this is not the call used for
  // `contents` above.
  append_compact_members(out, body);
  out += '}';
  return out;
}

// Reads a single part from its JSON text, by the same part codec that a whole reply uses.
std::expected<GeminiPart, types::JsonRecordError> read_gemini_part(std::string_view text) {
  return read_part_text<GeminiPart>(text);
}

// Serves the streamed chunks too: GeminiStreamReader passes it the payload of each data line.
std::expected<GeminiResponse, types::JsonRecordError> read_gemini_response(std::string_view body) {
  return read_wire_record<GeminiResponse>(body);
}

// Fails when the body has no "error" object with a message, so the caller must be ready for an
// error body of another form.
std::expected<GeminiErrorResponse, types::JsonRecordError> read_gemini_error_response(
    std::string_view body) {
  return read_wire_record<GeminiErrorResponse>(body);
}

}  // namespace velmiros::runtime
