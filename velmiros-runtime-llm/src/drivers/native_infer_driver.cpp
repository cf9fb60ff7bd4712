// The native inference driver: request rendering and response conversion.
#include "velmiros/runtime/drivers/native_infer_driver.hpp"

#include <chrono>

#include "velmiros/runtime/drivers/tool_floors.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"
#include "velmiros/runtime/small_talk/conversation_turn.hpp"

namespace velmiros::runtime {
namespace {

using CB = types::ContentBlock;

// Turns a general completion request into a native inference request, sends it through the plain
// or the streaming call, and maps the reply back. Both entry points share the same two conversions
// and differ only in the call between them; an error from that call is handed on as it came.
// Message content is flattened to text first, and the resulting messages then feed the check that
// decides whether tools are suppressed for the turn, so they must be complete before it runs.
std::string rendered_text(const types::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  bool first = true;
  for (const auto& block : std::get<std::vector<CB>>(content)) {
    std::optional<std::string> part;
    if (const auto* text = std::get_if<CB::Text>(&block.value)) {
      part = text->text;
    } else if (const auto* use = std::get_if<CB::ToolUse>(&block.value)) {
      part = "[tool_use " + use->name + "] " + compact_json(use->input);
    } else if (const auto* result = std::get_if<CB::ToolResult>(&block.value)) {
      part = result->content;
    } else if (const auto* thinking = std::get_if<CB::Thinking>(&block.value)) {
      part = thinking->thinking;
    }
    // Images and blocks of unknown kinds carry nothing the server reads.
    if (!part) continue;
    // The flag decides the separator, not whether `out` is empty, so an empty first block still
    // counts: the texts "" and "a" give a line break followed by "a".
    if (!first) out += '\n';
    first = false;
    out += *part;
  }
  return out;
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

InferRequest infer_request_for_completion(const CompletionRequest& request, const EnvLookup& env) {
  InferRequest out;
  if (request.system && !request.system->empty()) {
    out.messages.push_back({"system", *request.system});
  }
  for (const auto& message : request.messages) {
    std::string text = rendered_text(message.content);
    // A message that renders to nothing, such as one holding only images, is dropped here, and so
    // the check below does not see it either.
    if (text.empty()) continue;
    out.messages.push_back({std::string(types::role_wire_name(message.role)), std::move(text)});
  }
  out.model.hint = request.model;
  for (const auto& tool : request.tools) {
    InferJsonValue schema;
    if (!tool.input_schema.get().is_null()) {
      schema = std::make_shared<const nlohmann::json>(tool.input_schema.get());
    }
    out.constraints.tool_contracts.push_back({tool.name, std::move(schema)});
  }
  // Zero is stored explicitly, because an unset count would be written as null.
  out.policy.max_repair_attempts = 0;
  std::vector<ChatItem> items;
  bool has_user = false;
  for (const auto& message : out.messages) {
    items.push_back({message.role, message.content});
    has_user = has_user || message.role == "user";
  }
  // With no user message left after rendering, the flag stays unset and the writer leaves its key
  // out instead of sending false.
  if (has_user) {
    out.policy.suppress_tools_for_turn = is_conversational_message(
        items, ConversationMode::Auto, std::nullopt, false, now_unix_ms(), env);
  }
  out.tool_patch_profiles = tool_floor_table();
  return out;
}

// The reply always becomes exactly one text block, even when its text is empty, and the stop
// reason is fixed rather than read from the reply.
CompletionResponse completion_from_infer(const InferResponse& response) {
  CompletionResponse out;
  out.content.push_back({CB::Text{response.output.text, std::nullopt}});
  out.stop_reason = StopReason::EndTurn;
  out.usage.input_tokens = response.usage.input_tokens;
  out.usage.output_tokens = response.usage.output_tokens;
  out.provider_charged_usd = response.usage.cost_usd;
  return out;
}

std::expected<CompletionResponse, LlmError> NativeInferDriver::complete(
    const CompletionRequest& request) const {
  auto reply = infer_call(client_, infer_request_for_completion(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return completion_from_infer(*reply);
}

std::expected<CompletionResponse, LlmError> NativeInferDriver::stream(
    const CompletionRequest& request, StreamEventSender events) const {
  auto reply = infer_stream_call(client_, infer_request_for_completion(request), events);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return completion_from_infer(*reply);
}

}  // namespace velmiros::runtime
