// The streaming completion of the Gemini driver: every "data:" line is one reply chunk whose
// parts become events at once; the text and calls are gathered into one response at the end.
#include "velmiros/base/log/log.hpp"

#include <nlohmann/json.hpp>
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/gemini.hpp"
#include "velmiros/runtime/drivers/sse_decoder.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

namespace {

// A function-local static is built on the first call, so logging does not depend on the order in
// which globals of different files are initialised.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::drivers::gemini");
  return log;
}

using CB = types::ContentBlock;

constexpr std::size_t kPreviewBytes = 200;

// A faulty provider must not make a call allocate without bound.
constexpr std::size_t kMaxCalls = 1024;

// Strips the space character and the range from tab to carriage return at the chosen ends. The
// result is a view into `text`, so the caller's string must outlive it.
std::string_view trim(std::string_view text, bool front, bool back) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (front && !text.empty() && space(text.front())) text.remove_prefix(1);
  while (back && !text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The first 200 bytes of a payload, ending at a character boundary.
std::string preview(std::string_view payload) {
  if (payload.size() <= kPreviewBytes) return std::string(payload);
  // `payload[end]` is in range because the payload is longer than 200 bytes here. A three-byte
  // character at offsets 199 to 201 puts a continuation byte at 200, so `end` steps back to 199
  // and the whole character is left out.
  std::size_t end = kPreviewBytes;
  while (end > 0 && (static_cast<unsigned char>(payload[end]) & 0xC0) == 0x80) --end;
  return std::string(payload.substr(0, end));
}

// One function call as its events announced it, kept so that finish() can repeat the same id, name
// and arguments in the response.
struct StreamedCall {
  std::string id;
  std::string name;
  nlohmann::json args;
  std::optional<std::string> signature;
};

// Holds the state of one streamed reply. The caller passes each body chunk to feed() and checks
// overflow(), then calls take_last_line() once the body has ended, tests ended(), and calls
// finish() last.
class GeminiStreamReader {
 public:
  explicit GeminiStreamReader(const StreamEventSender& events) : events_(events) {}

  // A chunk is whatever piece the transport delivers and need not end at a line break; the decoder
  // hands out complete lines and holds the rest for the next call.
  void feed(std::string_view chunk) {
    ++chunks_;
    for (const std::string& raw : lines_.feed(chunk)) {
      // Only the end is trimmed, which removes a carriage return; leading blanks stay, so an
      // indented line is not taken for a data field. A line that starts with a colon is a comment
      // in the event stream format.
      std::string_view line = trim(raw, false, true);
      if (line.empty() || line.starts_with(':')) continue;
      ++sse_lines_;
      std::string payload;
      if (!sse_field(line, "data", payload) || payload.empty()) continue;
      auto reply = read_gemini_response(payload);
      if (!reply) {
        logger().debug("Failed to parse Gemini SSE data line",
                       {{"error", reply.error().text()}, {"data_preview", preview(payload)}});
        // One unreadable line does not end the stream: it is logged at debug level and the lines
        // after it are still read.
        continue;
      }
      take(*reply);
    }
  }

  // A line or event past the decoder's limit: the call ends with this error.
  std::optional<LlmError> overflow() const {
    if (!lines_.overflowed()) return std::nullopt;
    return LlmError::http(sse_overflow_text(lines_.limit()));
  }

  // Once the body has ended: a last line without its line feed still counts.
  void take_last_line() {
    // Read before take_remainder() takes the text out of the decoder, because finish() reports
    // this count when the reply came back empty.
    remaining_ = lines_.remaining_bytes();
    std::string last = lines_.take_remainder();
    std::string_view line = trim(last, true, true);
    if (line.starts_with("data:")) {
      std::string_view payload = trim(line.substr(5), true, true);
      if (!payload.empty()) {
        // An unreadable last line is dropped here; if it was to bring the finish reason, ended()
        // stays false and stream() returns an error.
        if (auto reply = read_gemini_response(payload)) take(*reply);
      }
    }
  }

  // Whether a candidate gave its finish reason: a stream cut before it holds a fragment.
  bool ended() const { return finish_ && !finish_->empty(); }

  CompletionResponse finish() {
    const std::size_t remaining = remaining_;
    // Token counts are tested too, so a reply that used tokens but brought no text or call is
    // logged as completed and not as empty.
    if (text_.empty() && calls_.empty() && input_tokens_ == 0 && output_tokens_ == 0) {
      logger().warn(
          "Gemini SSE stream returned empty: 0 content, 0 tokens \u2014 likely a silently "
          "failed request",
          {{"chunks", chunks_},
           {"sse_lines", sse_lines_},
           {"finish", finish_.value_or("")},
           {"buffer_remaining", remaining}});
    } else {
      logger().debug("Gemini SSE stream completed", {{"chunks", chunks_},
                                                     {"sse_lines", sse_lines_},
                                                     {"text_len", text_.size()},
                                                     {"tool_count", calls_.size()},
                                                     {"finish", finish_.value_or("")},
                                                     {"input_tokens", input_tokens_},
                                                     {"output_tokens", output_tokens_}});
    }

    CompletionResponse response;
    if (!text_.empty()) {
      // All text fragments become one block, placed before the calls whatever order they arrived
      // in. Thoughts went out as events and are not part of the response.
      response.content.push_back({CB::Text{text_, signature_metadata(text_signature_)}});
    }
    // The calls keep the ids their events carried.
    for (auto& call : calls_) {
      response.content.push_back(
          {CB::ToolUse{call.id, call.name, call.args, signature_metadata(call.signature)}});
      response.tool_calls.push_back({call.id, call.name, call.args});
    }
    // Must come before the event below, which copies the stop reason and the usage from the
    // response.
    settle_google_response(response, finish_, input_tokens_, output_tokens_);
    events_.send(stream_events::ContentComplete{response.stop_reason, response.usage});
    return response;
  }

 private:
  void take(const GeminiResponse& reply) {
    if (reply.usage_metadata) {
      // The counts are replaced, not added up: after chunks that report 5 and then 12 output
      // tokens the total is 12.
      input_tokens_ = reply.usage_metadata->prompt_token_count;
      output_tokens_ = reply.usage_metadata->candidates_token_count;
    }
    for (const auto& candidate : reply.candidates) {
      // A later chunk without a reason leaves the earlier one in place, and a later reason
      // replaces it.
      if (candidate.finish_reason) finish_ = candidate.finish_reason;
      if (!candidate.content) continue;
      for (const auto& part : candidate.content->parts) take_part(part);
    }
  }

  void take_part(const GeminiPart& part) {
    if (const auto* thought = std::get_if<GeminiThoughtPart>(&part)) {
      if (!thought->text.empty()) events_.send(stream_events::ThinkingDelta{thought->text});
    } else if (const auto* text = std::get_if<GeminiTextPart>(&part)) {
      if (!text->text.empty()) {
        text_ += text->text;
        events_.send(stream_events::TextDelta{text->text});
      }
      // Taken even when the part's text is empty, so a part that brings just the signature still
      // marks the gathered text; the latest one wins.
      if (text->thought_signature) text_signature_ = text->thought_signature;
    } else if (const auto* call = std::get_if<GeminiFunctionCallPart>(&part)) {
      // Calls past the limit are left out of both the events and the response, so the two still
      // agree.
      if (calls_.size() >= kMaxCalls) return;
      // The id is made once here and then shared by the events and the stored call.
      StreamedCall streamed{new_gemini_call_id(), call->function_call.name,
                            call->function_call.args, call->thought_signature};
      events_.send(stream_events::ToolUseStart{streamed.id, streamed.name});
      // The arguments arrive whole in one part, so a single delta carries all of them between
      // start and end.
      events_.send(stream_events::ToolInputDelta{compact_json(streamed.args)});
      events_.send(stream_events::ToolUseEnd{streamed.id, streamed.name, streamed.args});
      // The move comes last because the three events above still read `streamed`.
      calls_.push_back(std::move(streamed));
    }
  }

  // A reference, so the sender must outlive the reader; in stream() it is the function's own
  // parameter.
  const StreamEventSender& events_;
  SseLineDecoder lines_;
  std::string text_;
  std::optional<std::string> text_signature_;
  std::vector<StreamedCall> calls_;
  std::optional<std::string> finish_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  std::uint32_t chunks_ = 0;
  std::uint32_t sse_lines_ = 0;
  std::size_t remaining_ = 0;  // bytes left in the line buffer when the body ended
};

}  // namespace

std::expected<CompletionResponse, LlmError> GeminiDriver::stream(const CompletionRequest& request,
                                                                 StreamEventSender events) const {
  DriverCall call(client_, {api_key_});
  GeminiStreamReader reader(events);
  auto answer = send(request, true, call, [&](std::string_view chunk) {
    reader.feed(chunk);
    // Returning false stops the transfer once a line has outgrown the decoder's limit.
    return !reader.overflow();
  });
  // Checked before `answer`, since a transfer stopped by the callback can itself come back as an
  // error and would hide the real cause.
  if (auto overflow = reader.overflow()) return std::unexpected(std::move(*overflow));
  if (!answer) return std::unexpected(std::move(answer.error()));
  reader.take_last_line();
  // Tested after the last line has been taken, as that line may carry the finish reason.
  if (!reader.ended()) return std::unexpected(LlmError::http(sse_unterminated_text()));
  return reader.finish();
}

}  // namespace velmiros::runtime
