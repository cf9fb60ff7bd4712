// The streaming completion of the Vertex AI driver: the text parts of every "data: " line are
// sent as they arrive; calls and text are gathered into one response at the end.
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/gemini.hpp"
#include "velmiros/runtime/drivers/sse_decoder.hpp"
#include "velmiros/runtime/drivers/vertex.hpp"

namespace velmiros::runtime {

namespace {

using CB = types::ContentBlock;

// A faulty provider must not make a call allocate without bound.
constexpr std::size_t kMaxCalls = 1024;

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

class VertexStreamReader {
 public:
  explicit VertexStreamReader(const StreamEventSender& events) : events_(events) {}

  void feed(std::string_view chunk) {
    for (const std::string& raw : lines_.feed(chunk)) {
      std::string_view line = trim(raw);
      if (!line.starts_with("data: ")) continue;
      std::string_view payload = line.substr(6);
      if (payload == "[DONE]") continue;
      auto reply = read_vertex_response(payload);
      if (reply) take(*reply);
    }
  }

  // A line or event past the decoder's limit: the call ends with this error.
  std::optional<LlmError> overflow() const {
    if (!lines_.overflowed()) return std::nullopt;
    return LlmError::http(sse_overflow_text(lines_.limit()));
  }

  // Whether the candidate gave its finish reason: a stream cut before it holds a fragment.
  bool ended() const { return ended_; }

  CompletionResponse finish() {
    CompletionResponse response;
    if (!text_.empty()) response.content.push_back({CB::Text{text_, std::nullopt}});
    for (const auto& call : calls_) {
      response.content.push_back({CB::ToolUse{call.id, call.name, call.input, std::nullopt}});
    }
    response.tool_calls = calls_;
    // The stream looks at no finish reason: a cut-off reply ends the turn like any other.
    settle_google_response(response, std::nullopt, usage_.input_tokens, usage_.output_tokens);
    events_.send(stream_events::ContentComplete{response.stop_reason, response.usage});
    return response;
  }

 private:
  void take(const VertexResponse& reply) {
    if (reply.usage_metadata) {
      usage_.input_tokens = reply.usage_metadata->prompt_token_count;
      usage_.output_tokens = reply.usage_metadata->candidates_token_count;
    }
    if (reply.candidates.empty()) return;
    const auto& finish = reply.candidates.front().finish_reason;
    if (finish && !finish->empty()) ended_ = true;
    if (!reply.candidates.front().content) return;
    for (const auto& part : reply.candidates.front().content->parts) {
      if (const auto* text = std::get_if<VertexTextPart>(&part)) {
        text_ += text->text;
        events_.send(stream_events::TextDelta{text->text});
      } else if (const auto* call = std::get_if<VertexFunctionCallPart>(&part)) {
        if (calls_.size() >= kMaxCalls) continue;
        calls_.push_back(
            {new_vertex_call_id(), call->function_call.name, call->function_call.args});
      }
    }
  }

  const StreamEventSender& events_;
  SseLineDecoder lines_;
  std::string text_;
  std::vector<ToolCall> calls_;
  CompletionUsage usage_;
  bool ended_ = false;
};

}  // namespace

std::expected<CompletionResponse, LlmError> VertexDriver::stream(const CompletionRequest& request,
                                                                 StreamEventSender events) const {
  DriverCall call(client_);
  VertexStreamReader reader(events);
  auto answer = send(request, true, call, [&](std::string_view chunk) {
    reader.feed(chunk);
    return !reader.overflow();
  });
  if (auto overflow = reader.overflow()) return std::unexpected(std::move(*overflow));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!reader.ended()) return std::unexpected(LlmError::http(sse_unterminated_text()));
  return reader.finish();
}

}  // namespace velmiros::runtime
