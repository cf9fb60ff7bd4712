// The streaming completion of the Anthropic driver: event blocks become text and tool-call
// events as they arrive, and the gathered blocks one response when the body ends.
#include <map>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"

#include <nlohmann/json.hpp>
#include "velmiros/runtime/drivers/anthropic.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/sse_decoder.hpp"
#include "velmiros/runtime/drivers/text_vitals.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::drivers::anthropic");
  return log;
}

using CB = types::ContentBlock;
using nlohmann::json;

// A provider must not make a call allocate without bound: blocks past this count are ignored.
constexpr std::size_t kMaxBlocks = 1024;

const json& member(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string text_of(const json& object, std::string_view key) {
  const json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

json parsed_input(const std::string& text) {
  json input = base::parse_json_or_discarded(text);
  return input.is_discarded() ? json::object() : input;
}

struct BlockAccumulator {
  enum class Kind { Text, Thinking, ToolUse };
  Kind kind = Kind::Text;
  std::string text;  // the text, the thinking or the tool input's JSON text
  std::string id;
  std::string name;
};

class AnthropicStreamReader {
 public:
  explicit AnthropicStreamReader(const StreamEventSender& events) : events_(events) {}

  void feed(std::string_view chunk) {
    for (const auto& block : blocks_decoder_.feed(chunk)) handle(block);
  }

  // Whether the provider ended the message (its stop event, or the stop reason before it).
  bool ended() const { return stopped_ || !stop_reason_.empty(); }

  // The error the provider reported in the middle of the reply, if it did.
  const std::optional<LlmError>& failure() const { return failure_; }

  // A line or event past the decoder's limit: the call ends with this error.
  std::optional<LlmError> overflow() const {
    if (!blocks_decoder_.overflowed()) return std::nullopt;
    return LlmError::http(sse_overflow_text(blocks_decoder_.limit()));
  }

  CompletionResponse finish() {
    CompletionResponse response;
    for (const auto& block : blocks_) {
      switch (block.kind) {
        case BlockAccumulator::Kind::Text:
          response.content.push_back({CB::Text{block.text, std::nullopt}});
          break;
        case BlockAccumulator::Kind::Thinking:
          response.content.push_back({CB::Thinking{block.text}});
          break;
        case BlockAccumulator::Kind::ToolUse: {
          json input = parsed_input(block.text);
          response.content.push_back({CB::ToolUse{block.id, block.name, input, std::nullopt}});
          response.tool_calls.push_back({block.id, block.name, std::move(input)});
          break;
        }
      }
    }
    response.stop_reason = anthropic_stop_reason(stop_reason_, !response.tool_calls.empty());
    response.usage = usage_;
    events_.send(stream_events::ContentComplete{response.stop_reason, response.usage});
    if (usage_.cache_creation_input_tokens != 0 || usage_.cache_read_input_tokens != 0) {
      logger().debug("Anthropic prompt caching active (streaming)",
                     {{"cache_write", usage_.cache_creation_input_tokens},
                      {"cache_read", usage_.cache_read_input_tokens},
                      {"cache_hit_rate",
                       cache_hit_rate(usage_.input_tokens, usage_.cache_creation_input_tokens,
                                      usage_.cache_read_input_tokens)},
                      {"input", usage_.input_tokens},
                      {"output", usage_.output_tokens}});
    }
    response.vitals = response_text_vitals(response.content, response.tool_calls.size());
    return response;
  }

 private:
  void handle(const std::vector<std::string>& lines) {
    std::string event;
    std::string data;
    for (const auto& line : lines) {
      std::string value;
      if (sse_field(line, "event", value)) {
        event = std::move(value);
      } else if (sse_field(line, "data", value)) {
        data = std::move(value);
      }
    }
    if (data.empty()) return;
    auto value = parse_event_json(data);
    if (!value) return;
    act(event, *value);
  }

  // The provider numbers blocks over every type it sends, kept or not, so its index is looked
  // up rather than used as a position in our own list.
  BlockAccumulator* block_at(const json& value, BlockAccumulator::Kind kind) {
    auto found = positions_.find(json_count(value, "index").value_or(0));
    if (found == positions_.end() || blocks_[found->second].kind != kind) return nullptr;
    return &blocks_[found->second];
  }

  // A new block under the provider's index; nullptr past the block cap.
  BlockAccumulator* open_block(const json& value, BlockAccumulator block) {
    if (blocks_.size() >= kMaxBlocks) return nullptr;
    positions_[json_count(value, "index").value_or(0)] = blocks_.size();
    blocks_.push_back(std::move(block));
    return &blocks_.back();
  }

  void act(const std::string& event, const json& value) {
    if (event == "message_start") {
      const json& usage = member(member(value, "message"), "usage");
      if (!usage.is_object()) return;
      if (auto n = json_count(usage, "input_tokens")) usage_.input_tokens = *n;
      if (auto n = json_count(usage, "cache_creation_input_tokens")) {
        usage_.cache_creation_input_tokens = *n;
      }
      if (auto n = json_count(usage, "cache_read_input_tokens"))
        usage_.cache_read_input_tokens = *n;
    } else if (event == "message_stop") {
      stopped_ = true;
    } else if (event == "message_delta") {
      const json& reason = member(member(value, "delta"), "stop_reason");
      if (reason.is_string()) stop_reason_ = reason.get<std::string>();
      const json& usage = member(value, "usage");
      if (usage.is_object()) {
        if (auto n = json_count(usage, "output_tokens")) usage_.output_tokens = *n;
      }
    } else if (event == "content_block_start") {
      const json& block = member(value, "content_block");
      const std::string type = text_of(block, "type");
      // A block of a type not kept (redacted thinking, a type added later) still takes its
      // index: deltas sent to it must not land in the block that held the index before.
      positions_.erase(json_count(value, "index").value_or(0));
      if (type == "tool_use") {
        BlockAccumulator use{BlockAccumulator::Kind::ToolUse, "", text_of(block, "id"),
                             text_of(block, "name")};
        if (auto* opened = open_block(value, std::move(use))) {
          events_.send(stream_events::ToolUseStart{opened->id, opened->name});
        }
      } else if (type == "thinking") {
        open_block(value, {BlockAccumulator::Kind::Thinking});
      } else if (type == "text") {
        open_block(value, {BlockAccumulator::Kind::Text});
      }
    } else if (event == "content_block_delta") {
      // Only what the final answer keeps is streamed, so the two always agree.
      const json& delta = member(value, "delta");
      const std::string type = text_of(delta, "type");
      if (type == "text_delta") {
        const json& text = member(delta, "text");
        if (!text.is_string()) return;
        if (auto* block = block_at(value, BlockAccumulator::Kind::Text)) {
          block->text += text.get<std::string>();
          events_.send(stream_events::TextDelta{text.get<std::string>()});
        }
      } else if (type == "input_json_delta") {
        const json& piece = member(delta, "partial_json");
        if (!piece.is_string()) return;
        if (auto* block = block_at(value, BlockAccumulator::Kind::ToolUse)) {
          block->text += piece.get<std::string>();
          events_.send(stream_events::ToolInputDelta{piece.get<std::string>()});
        }
      } else if (type == "thinking_delta") {
        const json& thinking = member(delta, "thinking");
        if (!thinking.is_string()) return;
        if (auto* block = block_at(value, BlockAccumulator::Kind::Thinking)) {
          block->text += thinking.get<std::string>();
        }
      }
    } else if (event == "content_block_stop") {
      if (auto* block = block_at(value, BlockAccumulator::Kind::ToolUse)) {
        events_.send(stream_events::ToolUseEnd{block->id, block->name, parsed_input(block->text)});
      }
    } else if (event == "error" && !failure_) {
      // An error in the middle of the reply means the answer is incomplete: the call fails
      // rather than passing the fragment off as a finished answer.
      const json& error = member(value, "error");
      const std::string message = text_of(error, "message");
      if (text_of(error, "type") == "overloaded_error") {
        failure_ = LlmError::overloaded(5000);
      } else {
        failure_ = LlmError::api(500, message.empty() ? data_text(value) : message);
      }
    }
  }

  static std::string data_text(const json& value) { return compact_json(value); }

  const StreamEventSender& events_;
  SseBlockDecoder blocks_decoder_;
  std::vector<BlockAccumulator> blocks_;
  std::map<std::size_t, std::size_t> positions_;  // provider index -> position in blocks_
  std::string stop_reason_;  // the last one reported; none reads as the end of the turn
  CompletionUsage usage_;
  std::optional<LlmError> failure_;
  bool stopped_ = false;  // "message_stop" came
};

}  // namespace

std::expected<CompletionResponse, LlmError> AnthropicDriver::stream(
    const CompletionRequest& request, StreamEventSender events) const {
  DriverCall call(client_);
  AnthropicStreamReader reader(events);
  auto answer = send(build_api_request(request, true), call, [&](std::string_view chunk) {
    reader.feed(chunk);
    return !reader.overflow();
  });
  if (auto overflow = reader.overflow()) return std::unexpected(std::move(*overflow));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (reader.failure()) return std::unexpected(*reader.failure());
  if (!reader.ended()) return std::unexpected(LlmError::http(sse_unterminated_text()));
  return reader.finish();
}

}  // namespace velmiros::runtime
