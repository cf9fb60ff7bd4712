// The streaming completion of the OpenAI-compatible driver: server-sent chunks become text,
// reasoning and tool-call events as they arrive, and one response when the body ends.
#include <map>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"

#include <nlohmann/json.hpp>
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/openai.hpp"
#include "velmiros/runtime/drivers/openai_repairs.hpp"
#include "velmiros/runtime/drivers/sse_decoder.hpp"
#include "velmiros/runtime/drivers/think_filter.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

namespace {

// The function-local static is built on first use, and the language makes that construction happen
// once even when several threads arrive together.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::drivers::openai");
  return log;
}

using CB = types::ContentBlock;
using nlohmann::json;

// A faulty provider must not make a call allocate without bound: deltas for tool calls past
// this many are ignored.
constexpr std::size_t kMaxToolCalls = 128;

// One tool call put together from fragments: a new id or name replaces the old one, while argument
// text is appended. The pieces `{"a":` and `1}` become valid JSON only once joined, so the
// arguments stay plain text until assemble() parses them.
struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
};

// Null stands for both an absent field and one of another kind, such as a JSON null, so callers
// have one test for "nothing to use". The pointer leads into `object` and lasts only as long as
// the parsed event.
const std::string* string_of(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Besides the space this strips the characters from tab to carriage return, so a CRLF line ending
// leaves nothing behind. The result is a view into the argument, which must outlive it.
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
    text.remove_suffix(1);
  }
  return text;
}

// The reading state of one streamed reply.
class OaiStreamReader {
 public:
  explicit OaiStreamReader(const StreamEventSender& events) : events_(events) {}

  void feed(std::string_view chunk) {
    ++chunks_;
    for (const std::string& raw : lines_.feed(chunk)) {
      std::string_view line = trim_end(raw);
      if (line.empty() || line.starts_with(':')) continue;
      ++sse_lines_;
      std::string payload;
      if (!sse_field(line, "data", payload)) continue;
      if (payload == "[DONE]") {
        // The marker only sets a flag and reading goes on, so a later data line in the body is
        // still taken.
        done_ = true;
        continue;
      }
      // A payload that gives no value is dropped, and the events after it are still read.
      if (auto value = parse_event_json(payload)) take(*value);
    }
  }

  // A line or event past the decoder's limit: the call ends with this error.
  std::optional<LlmError> overflow() const {
    // Asked after every chunk to stop the transfer, and again after the call, because the chunk
    // callback can say only "stop" and not why.
    if (!lines_.overflowed()) return std::nullopt;
    return LlmError::http(sse_overflow_text(lines_.limit()));
  }

  // Whether the provider ended its reply: the end marker, or a finish reason, which a provider
  // that leaves the marker out still sends.
  bool ended() const { return done_ || (finish_ && !finish_->empty()); }

  // To be called once, after the last chunk: the filter may still hold text it could not yet
  // classify, and that must go out before assemble() sends the completion event.
  CompletionResponse finish() {
    if (auto last = flush_think_tag_filter(filter_)) send_segment(std::move(*last));
    log_statistics();
    return assemble();
  }

 private:
  void send_segment(ThinkSegment segment) {
    if (segment.is_thinking) {
      events_.send(stream_events::ThinkingDelta{std::move(segment.text)});
    } else {
      events_.send(stream_events::TextDelta{std::move(segment.text)});
    }
  }

  void take(const json& value) {
    if (!value.is_object()) return;
    // Usage is read before the choices because the chunk that carries it may have no choices to
    // read, and the checks below would return first. Counts replace earlier ones: 10 followed by
    // 25 leaves 25, not 35.
    if (auto usage = value.find("usage"); usage != value.end() && usage->is_object()) {
      if (auto n = json_count(*usage, "prompt_tokens")) input_tokens_ = *n;
      if (auto n = json_count(*usage, "completion_tokens")) output_tokens_ = *n;
      if (auto cost = usage->find("cost"); cost != usage->end() && cost->is_number()) {
        cost_ = cost->get<double>();
      }
    }
    auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array()) return;
    for (const json& choice : *choices) {
      if (!choice.is_object()) continue;
      if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
        take_delta(*delta);
      }
      // Chunks before the last usually carry a null finish reason; string_of gives null for it, so
      // a reason already stored is kept.
      if (const std::string* finish = string_of(choice, "finish_reason")) finish_ = *finish;
    }
  }

  void take_delta(const json& delta) {
    if (const std::string* content = string_of(delta, "content"); content && !content->empty()) {
      // The raw text, tags included, is kept for assemble() to split as a whole, while the filter
      // splits the same text piece by piece for the live events. Its state lives across deltas
      // because a tag can be cut between two of them.
      text_ += *content;
      for (ThinkSegment& segment : think_tag_filter(filter_, *content)) {
        send_segment(std::move(segment));
      }
    }
    const std::string* reasoning = string_of(delta, "reasoning_content");
    // The second name is tried only when the first is absent or not a string, so a provider that
    // sends both does not get its reasoning recorded twice.
    if (!reasoning) reasoning = string_of(delta, "reasoning");
    if (reasoning && !reasoning->empty()) {
      reasoning_ += *reasoning;
      events_.send(stream_events::ThinkingDelta{*reasoning});
    }
    auto calls = delta.find("tool_calls");
    if (calls == delta.end() || !calls->is_array()) return;
    for (const json& call : *calls) {
      if (!call.is_object()) continue;
      // The index names a call; calls are kept in the order they first appear, and indexes
      // that are skipped make no empty calls.
      const std::size_t index = json_count(call, "index").value_or(0);
      // With provider indexes arriving as 5, 2, 5, the calls take positions 0, 1 and 0 again.
      auto position = call_positions_.find(index);
      if (position == call_positions_.end()) {
        // Only an index not seen before is refused at the limit; calls already held go on
        // receiving their fragments.
        if (tool_calls_.size() >= kMaxToolCalls) continue;
        // The size is read before the vector grows, so it is the position of the element added
        // next.
        position = call_positions_.emplace(index, tool_calls_.size()).first;
        tool_calls_.emplace_back();
      }
      ToolCallAccumulator& accumulator = tool_calls_[position->second];
      // Later fragments may repeat the id as an empty string, which must not wipe the one already
      // held. It is stored before the name is handled so that the start event below can carry an
      // id from the same fragment.
      if (const std::string* id = string_of(call, "id"); id && !id->empty()) accumulator.id = *id;
      auto function = call.find("function");
      if (function == call.end() || !function->is_object()) continue;
      if (const std::string* name = string_of(*function, "name")) {
        accumulator.name = *name;
        events_.send(stream_events::ToolUseStart{accumulator.id, *name});
      }
      if (const std::string* arguments = string_of(*function, "arguments")) {
        accumulator.arguments += *arguments;
        if (!arguments->empty()) events_.send(stream_events::ToolInputDelta{*arguments});
      }
    }
  }

  void log_statistics() const {
    if (text_.empty() && reasoning_.empty() && tool_calls_.empty() && input_tokens_ == 0 &&
        output_tokens_ == 0) {
      logger().warn(
          "SSE stream returned empty: 0 content, 0 tokens \u2014 likely a silently failed request",
          {{"chunks", chunks_},
           {"sse_lines", sse_lines_},
           {"finish", finish_.value_or("")},
           {"buffer_remaining", lines_.remaining_bytes()}});
      return;
    }
    logger().debug("SSE stream completed", {{"chunks", chunks_},
                                            {"sse_lines", sse_lines_},
                                            {"text_len", text_.size()},
                                            {"reasoning_len", reasoning_.size()},
                                            {"tool_count", tool_calls_.size()},
                                            {"finish", finish_.value_or("")},
                                            {"input_tokens", input_tokens_},
                                            {"output_tokens", output_tokens_},
                                            {"buffer_remaining", lines_.remaining_bytes()}});
  }

  CompletionResponse assemble() {
    CompletionResponse response;
    // The content order is thinking, then text, then tool calls, and the code below relies on
    // thinking being in front.
    if (!reasoning_.empty()) response.content.push_back({CB::Thinking{reasoning_}});
    bool has_text = false;
    if (!text_.empty()) {
      ThinkSplit split = split_think_tags(text_);
      // Reasoning from its own field takes precedence: tagged thinking is then left out of the
      // response, though it is still cut from the visible text.
      if (split.thinking && reasoning_.empty()) {
        response.content.push_back({CB::Thinking{std::move(*split.thinking)}});
      }
      if (!split.visible.empty()) {
        response.content.push_back({CB::Text{std::move(split.visible), std::nullopt}});
        has_text = true;
      }
    }
    if (!has_text && !response.content.empty() && tool_calls_.empty()) {
      // With no text added and no tool calls yet pushed, the only block there can be is Thinking,
      // so this std::get cannot throw. A reply of just `<think>plan</think>` comes here.
      const auto& first = std::get<CB::Thinking>(response.content.front().value);
      std::string text = synthesize_text_from_reasoning(first.thinking);
      logger().debug("Synthesizing text from thinking-only stream response",
                     {{"summary_len", text.size()}});
      response.content.push_back({CB::Text{std::move(text), std::nullopt}});
    }
    for (const auto& accumulator : tool_calls_) {
      json input = base::parse_json_or_discarded(accumulator.arguments);
      // Empty arguments, or ones cut off midway, do not parse; the call is kept with an empty
      // object as its input.
      if (input.is_discarded()) input = json::object();
      response.content.push_back(
          {CB::ToolUse{accumulator.id, accumulator.name, input, std::nullopt}});
      response.tool_calls.push_back({accumulator.id, accumulator.name, input});
      // The input is moved here, so this must stay the last use of it in the loop.
      events_.send(stream_events::ToolUseEnd{accumulator.id, accumulator.name, std::move(input)});
    }
    // Tool calls are asked for whatever the finish says, unless the token limit cut the reply.
    if (finish_ == "length") {
      response.stop_reason = StopReason::MaxTokens;
    } else if (finish_ == "tool_calls" || !response.tool_calls.empty()) {
      // A finish of "stop" with one collected call still gives ToolUse, as does "tool_calls" with
      // none collected.
      response.stop_reason = StopReason::ToolUse;
    } else {
      response.stop_reason = StopReason::EndTurn;
    }
    response.usage.input_tokens = input_tokens_;
    response.usage.output_tokens = output_tokens_;
    // Both counts must be zero: 0 and 0 with content gives an output of 1, while 12 and 0 is left
    // as it is. The adjustment comes before ContentComplete so that the event and the response
    // report the same usage.
    if (!response.content.empty() && input_tokens_ == 0 && output_tokens_ == 0) {
      logger().debug(
          "Stream has content but no usage stats \u2014 setting synthetic output_tokens=1");
      response.usage.output_tokens = 1;
    }
    events_.send(stream_events::ContentComplete{response.stop_reason, response.usage});
    response.provider_charged_usd = cost_;
    return response;
  }

  // Held by reference, so the sender must outlive the reader.
  const StreamEventSender& events_;
  SseLineDecoder lines_;
  std::string text_;
  std::string reasoning_;
  ThinkFilterState filter_;
  std::vector<ToolCallAccumulator> tool_calls_;
  std::map<std::size_t, std::size_t> call_positions_;  // provider index -> position
  std::optional<std::string> finish_;
  bool done_ = false;  // the "[DONE]" marker came
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  // Empty when no cost was reported, which keeps that apart from a reported cost of 0.
  std::optional<double> cost_;
  std::uint32_t chunks_ = 0;
  std::uint32_t sse_lines_ = 0;
};

}  // namespace

std::expected<CompletionResponse, LlmError> OpenAiDriver::stream(const CompletionRequest& request,
                                                                 StreamEventSender events) const {
  DriverCall call(client_);
  OaiRequest body = build_oai_request(request);
  body.stream = true;
  // Without this option the chat-completions stream carries no token counts.
  body.stream_options = json{{"include_usage", true}};

  OaiStreamReader reader(events);
  auto answer = send_with_repairs(body, call, [&](std::string_view chunk) {
    reader.feed(chunk);
    return !reader.overflow();
  });
  // Checked before the answer, since stopping the transfer may itself come back as an error and
  // would hide the real cause.
  if (auto overflow = reader.overflow()) return std::unexpected(std::move(*overflow));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A recovered response is returned as it is, before the end check, which looks only at what the
  // reader saw.
  if (answer->recovered) return std::move(*answer->recovered);
  // A body that stops with neither marker nor finish reason is an error, even if text has already
  // gone out as events.
  if (!reader.ended()) return std::unexpected(LlmError::http(sse_unterminated_text()));
  return reader.finish();
}

}  // namespace velmiros::runtime
