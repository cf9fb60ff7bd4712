// The Gemini driver: request contents and the request cycle with the completion reply.
#include "velmiros/runtime/drivers/gemini.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/text_vitals.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::drivers::gemini");
  return log;
}

using CB = types::ContentBlock;

bool holds_call(const GeminiContent& content) {
  return std::ranges::any_of(content.parts, [](const GeminiPart& p) {
    return std::holds_alternative<GeminiFunctionCallPart>(p);
  });
}

bool holds_result(const GeminiContent& content) {
  return std::ranges::any_of(content.parts, [](const GeminiPart& p) {
    return std::holds_alternative<GeminiFunctionResponsePart>(p);
  });
}

template <class Part>
void remove_parts(GeminiContent& content) {
  std::erase_if(content.parts, [](const GeminiPart& p) { return std::holds_alternative<Part>(p); });
}

std::vector<GeminiContent> merged(std::vector<GeminiContent> contents) {
  std::vector<GeminiContent> out;
  for (auto& content : contents) {
    if (!out.empty() && out.back().role == content.role) {
      for (auto& part : content.parts) out.back().parts.push_back(std::move(part));
    } else {
      out.push_back(std::move(content));
    }
  }
  return out;
}

std::optional<GeminiPart> part_of(const CB& block) {
  if (const auto* text = std::get_if<CB::Text>(&block.value)) {
    return GeminiTextPart{text->text, thought_signature_of(text->provider_metadata)};
  }
  if (const auto* image = std::get_if<CB::Image>(&block.value)) {
    return GeminiInlineDataPart{{image->media_type, image->data}};
  }
  if (const auto* use = std::get_if<CB::ToolUse>(&block.value)) {
    return GeminiFunctionCallPart{{use->name, use->input},
                                  thought_signature_of(use->provider_metadata)};
  }
  if (const auto* result = std::get_if<CB::ToolResult>(&block.value)) {
    return GeminiFunctionResponsePart{
        {result->tool_name.empty() ? "unknown_function" : result->tool_name,
         nlohmann::json{{"result", result->content}}}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> thought_signature_of(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find("thought_signature");
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> signature_metadata(const std::optional<std::string>& signature) {
  if (!signature) return std::nullopt;
  return nlohmann::json{{"thought_signature", *signature}};
}

void settle_google_response(CompletionResponse& response,
                            const std::optional<std::string>& finish_reason,
                            std::uint64_t input_tokens, std::uint64_t output_tokens) {
  if (!response.tool_calls.empty()) {
    response.stop_reason = StopReason::ToolUse;
  } else if (finish_reason == "MAX_TOKENS") {
    response.stop_reason = StopReason::MaxTokens;
  } else {
    response.stop_reason = StopReason::EndTurn;
  }
  response.usage.input_tokens = input_tokens;
  response.usage.output_tokens = output_tokens;
  response.vitals = response_text_vitals(response.content, response.tool_calls.size());
}

std::string new_gemini_call_id() {
  return "call_" + base::to_simple_string(base::new_uuid_v4());
}

GeminiDriver::GeminiDriver(std::string api_key, std::string base_url, SharedHttpClient client)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)) {}

GeminiDriver::~GeminiDriver() {
  wipe_text(api_key_);
}

std::string GeminiDriver::endpoint_url(std::string_view model, bool streaming) const {
  return base_url_ + "/v1beta/models/" + std::string(model) +
         (streaming ? ":streamGenerateContent?alt=sse&key=" : ":generateContent?key=") + api_key_;
}

GeminiContents build_gemini_contents(std::span<const types::Message> messages,
                                     const std::optional<std::string>& system) {
  GeminiContents out;
  const std::optional<std::string> system_text = system_text_of(system, messages);
  if (system_text) {
    out.system_instruction = GeminiContent{std::nullopt, {GeminiTextPart{*system_text, {}}}};
  }

  std::vector<GeminiContent> contents;
  for (const auto& message : messages) {
    if (message.role == types::Role::system) continue;
    GeminiContent content{message.role == types::Role::assistant ? "model" : "user", {}};
    if (const auto* text = std::get_if<std::string>(&message.content)) {
      content.parts.push_back(GeminiTextPart{*text, std::nullopt});
    } else {
      for (const auto& block : std::get<std::vector<CB>>(message.content)) {
        if (auto part = part_of(block)) content.parts.push_back(std::move(*part));
      }
      if (content.parts.empty()) continue;
    }
    contents.push_back(std::move(content));
  }
  contents = merged(std::move(contents));

  // Gemini refuses a call that no result answers and a result that answers no call.
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (contents[i].role != "model" || !holds_call(contents[i])) continue;
    const bool answered =
        i + 1 < contents.size() && contents[i + 1].role == "user" && holds_result(contents[i + 1]);
    if (!answered) remove_parts<GeminiFunctionCallPart>(contents[i]);
  }
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (contents[i].role != "user" || !holds_result(contents[i])) continue;
    const bool asked = i > 0 && contents[i - 1].role == "model" && holds_call(contents[i - 1]);
    if (!asked) remove_parts<GeminiFunctionResponsePart>(contents[i]);
  }
  std::erase_if(contents, [](const GeminiContent& c) { return c.parts.empty(); });
  out.contents = merged(std::move(contents));
  return out;
}

GeminiRequest build_gemini_request(const CompletionRequest& request) {
  GeminiContents contents = build_gemini_contents(request.messages, request.system);
  GeminiRequest body;
  body.contents = std::move(contents.contents);
  body.system_instruction = std::move(contents.system_instruction);
  body.tools = gemini_tools(request.tools);
  body.generation_config = GeminiGenerationConfig{request.temperature, request.max_tokens};
  return body;
}

std::vector<GeminiTool> gemini_tools(std::span<const types::ToolDefinition> definitions) {
  if (definitions.empty()) return {};
  GeminiTool tool;
  for (const auto& definition : definitions) {
    tool.function_declarations.push_back({definition.name, definition.description,
                                          types::resolve_schema_refs(definition.input_schema)});
  }
  return {std::move(tool)};
}

std::string gemini_error_message(std::string_view body) {
  if (auto error = read_gemini_error_response(body)) {
    if (error->error.status) return *error->error.status + ": " + error->error.message;
    return error->error.message;
  }
  if (body.empty()) return {};
  if (body.front() == '<') {
    return "Google API returned an HTML error page \u2014 check your API key and model name";
  }
  return std::string(body);
}

std::expected<base::HttpResponse, LlmError> GeminiDriver::send(
    const CompletionRequest& request, bool streaming, const DriverCall& call,
    std::function<bool(std::string_view)> on_chunk) const {
  const std::string body = write_gemini_request(build_gemini_request(request));
  const std::string url = endpoint_url(request.model, streaming);
  for (std::uint32_t attempt = 0;; ++attempt) {
    logger().debug(streaming ? "Sending Gemini streaming request" : "Sending Gemini API request",
                   {{"url", base::url_for_log(url)}, {"attempt", attempt}});
    auto response = call.post(
        url, {{"x-goog-api-key", api_key_}, {"content-type", "application/json"}}, body, on_chunk);
    if (!response) return std::unexpected(std::move(response.error()));
    const long status = response->status;
    if (status == 429 || status == 503) {
      auto waited = wait_to_retry(call, *response, attempt, status == 503, logger(),
                                  streaming ? "Rate limited/overloaded (stream), retrying"
                                            : "Rate limited/overloaded, retrying");
      if (!waited) return std::unexpected(std::move(waited.error()));
      continue;
    }
    if (status >= 200 && status < 300) return response;
    std::string message = gemini_error_message(response->body);
    if (status == 401 || status == 403) {
      return std::unexpected(LlmError::authentication_failed(std::move(message)));
    }
    if (status == 404) return std::unexpected(LlmError::model_not_found(std::move(message)));
    return std::unexpected(LlmError::api(static_cast<std::uint16_t>(status), std::move(message)));
  }
}

std::expected<CompletionResponse, LlmError> GeminiDriver::complete(
    const CompletionRequest& request) const {
  DriverCall call(client_, {api_key_});
  auto answer = send(request, false, call, {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto reply = read_gemini_response(answer->body);
  if (!reply) return std::unexpected(LlmError::parse(reply.error().text()));
  if (reply->candidates.empty()) {
    return std::unexpected(LlmError::parse("No candidates in Gemini response"));
  }
  const GeminiCandidate& candidate = reply->candidates.front();
  if (!candidate.content) {
    const std::string reason = candidate.finish_reason.value_or("unknown");
    logger().warn("Gemini returned candidate with no content", {{"finish_reason", reason}});
    return std::unexpected(
        LlmError::parse("Gemini returned empty response (finish_reason: " + reason + ")"));
  }

  CompletionResponse response;
  for (const auto& part : candidate.content->parts) {
    if (const auto* thought = std::get_if<GeminiThoughtPart>(&part)) {
      if (!thought->text.empty()) response.content.push_back({CB::Thinking{thought->text}});
    } else if (const auto* text = std::get_if<GeminiTextPart>(&part)) {
      if (!text->text.empty()) {
        response.content.push_back(
            {CB::Text{text->text, signature_metadata(text->thought_signature)}});
      }
    } else if (const auto* call_part = std::get_if<GeminiFunctionCallPart>(&part)) {
      std::string id = new_gemini_call_id();
      response.content.push_back(
          {CB::ToolUse{id, call_part->function_call.name, call_part->function_call.args,
                       signature_metadata(call_part->thought_signature)}});
      response.tool_calls.push_back(
          {std::move(id), call_part->function_call.name, call_part->function_call.args});
    }
  }
  settle_google_response(response, candidate.finish_reason,
                         reply->usage_metadata ? reply->usage_metadata->prompt_token_count : 0,
                         reply->usage_metadata ? reply->usage_metadata->candidates_token_count : 0);
  return response;
}

}  // namespace velmiros::runtime
