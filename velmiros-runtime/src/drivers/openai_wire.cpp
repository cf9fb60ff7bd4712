#include "velmiros/runtime/drivers/openai_wire.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

namespace {

using Json = nlohmann::ordered_json;

Json part_json(const OaiContentPart& part) {
  if (const auto* text = std::get_if<OaiTextPart>(&part)) {
    return {{"type", "text"}, {"text", text->text}};
  }
  const auto& image = std::get<OaiImagePart>(part);
  return {{"type", "image_url"}, {"image_url", {{"url", image.image_url.url}}}};
}

Json tool_call_json(const OaiToolCall& call) {
  return {{"id", call.id},
          {"type", call.type},
          {"function", {{"name", call.function.name}, {"arguments", call.function.arguments}}}};
}

}  // namespace

Json oai_message_json(const OaiMessage& message) {
  Json out = {{"role", message.role}};
  if (message.content) {
    if (const auto* text = std::get_if<std::string>(&*message.content)) {
      out["content"] = *text;
    } else {
      Json parts = Json::array();
      for (const auto& part : std::get<std::vector<OaiContentPart>>(*message.content)) {
        parts.push_back(part_json(part));
      }
      out["content"] = std::move(parts);
    }
  }
  if (message.tool_calls) {
    Json calls = Json::array();
    for (const auto& call : *message.tool_calls) calls.push_back(tool_call_json(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  if (message.reasoning_content) out["reasoning_content"] = *message.reasoning_content;
  return out;
}

std::string write_oai_request(const OaiRequest& request) {
  Json body = {{"model", request.model}};
  Json messages = Json::array();
  for (const auto& message : request.messages) messages.push_back(oai_message_json(message));
  body["messages"] = std::move(messages);
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.max_completion_tokens) body["max_completion_tokens"] = *request.max_completion_tokens;
  if (request.temperature) body["temperature"] = wire_float(*request.temperature);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      tools.push_back({{"type", tool.type},
                       {"function",
                        {{"name", tool.function.name},
                         {"description", tool.function.description},
                         {"parameters", tool.function.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (request.tool_choice) body["tool_choice"] = *request.tool_choice;
  if (request.stream) body["stream"] = true;
  if (request.stream_options) body["stream_options"] = *request.stream_options;
  if (request.thinking) body["thinking"] = *request.thinking;
  if (request.logprobs) body["logprobs"] = true;
  if (request.top_logprobs) body["top_logprobs"] = *request.top_logprobs;
  return compact_json(body);
}

std::expected<OaiResponse, std::string> read_oai_response(std::string_view body) {
  return read_wire_record<OaiResponse>(body);
}

}  // namespace velmiros::runtime
