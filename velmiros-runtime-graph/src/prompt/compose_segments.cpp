// Conversation history laid out as prompt segments.
#include "velmiros/runtime/prompt/compose_segments.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using vesk::context_compiler::SegmentKind;

// How many messages at the end of the history count as recent, not counting a trailing user
// message, which is taken off first. Of ten history messages, indexes 6 to 9 are recent.
constexpr std::size_t kRecentMessages = 4;

std::uint8_t role_tag(types::Role role) {
  switch (role) {
    case types::Role::system:
      return static_cast<std::uint8_t>(SegmentRole::system);
    case types::Role::user:
      return static_cast<std::uint8_t>(SegmentRole::user);
    case types::Role::assistant:
      return static_cast<std::uint8_t>(SegmentRole::assistant);
  }
  // Reached only by a value outside the enumerators, which is then treated as a user's.
  return static_cast<std::uint8_t>(SegmentRole::user);
}

// `recent` sets importance and kind together, so a turn marked RecentTurn weighs 1.0 and an
// OlderTurn 0.7.
PromptSegment turn_segment(std::string text, std::uint32_t age, bool recent, std::uint8_t role) {
  PromptSegment segment;
  segment.text = std::move(text);
  segment.turns_ago = age;
  segment.importance = recent ? 1.0f : 0.7f;
  segment.role = role;
  segment.weight_class = 3;
  segment.kind = recent ? SegmentKind::RecentTurn : SegmentKind::OlderTurn;
  return segment;
}

// Text blocks are joined with nothing between them and other blocks are passed over, so a message
// without text gives an empty string. Only the request's fallback uses this; history messages keep
// their blocks apart.
std::string content_text(const types::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(content)) {
    if (const auto* text = std::get_if<types::ContentBlock::Text>(&block.value)) out += text->text;
  }
  return out;
}

}  // namespace

// Used for a tool's call as well as its result. The importance does not depend on age: 0.8 lies
// between an older turn's 0.7 and a recent one's 1.0.
PromptSegment tool_result_segment(std::string_view tool_name, std::string_view content,
                                  std::uint32_t turns_ago) {
  PromptSegment segment;
  segment.text = std::string(content);
  segment.tool_name = std::string(tool_name);
  segment.turns_ago = turns_ago;
  segment.importance = 0.8f;
  segment.role = static_cast<std::uint8_t>(SegmentRole::tool);
  segment.weight_class = 3;
  segment.kind = SegmentKind::ToolResult;
  return segment;
}

// Appends to `segments`, oldest message first and the request last; what the caller put there
// before stays in front. A trailing user message is held out of the history and serves as the
// request only when `user_message` is empty, so the request is not laid out twice.
void segments_from_history(std::span<const types::Message> messages, std::string_view user_message,
                           std::vector<PromptSegment>& segments) {
  const types::Message* trailing_user = nullptr;
  std::span<const types::Message> history = messages;
  if (!messages.empty() && messages.back().role == types::Role::user) {
    trailing_user = &messages.back();
    history = messages.first(messages.size() - 1);
  }
  const std::size_t h = history.size();
  for (std::size_t i = 0; i < h; ++i) {
    const types::Message& message = history[i];
    // Counted back from the newest history message: with three messages the ages are 2, 1 and 0.
    // The request below has age 0 as well.
    const auto age = static_cast<std::uint32_t>(h - 1 - i);
    // The size is tested first because `h - kRecentMessages` is unsigned and would wrap for a
    // shorter history, leaving no message recent.
    const bool recent = h < kRecentMessages || i >= h - kRecentMessages;
    const std::uint8_t role = role_tag(message.role);
    if (const auto* text = std::get_if<std::string>(&message.content)) {
      if (!text->empty()) segments.push_back(turn_segment(*text, age, recent, role));
      continue;
    }
    std::string buffer;
    // Sends out the text gathered so far as one segment. It runs before each block that is not
    // text, which keeps the message's order: text A, text B, a tool call and text C give "A\n\nB",
    // the call, then "C". A buffer of white space alone is dropped; other text goes out untrimmed.
    auto flush = [&] {
      if (!text::trim_white_space(buffer).empty()) {
        segments.push_back(turn_segment(buffer, age, recent, role));
      }
      buffer.clear();
    };
    for (const auto& block : std::get<std::vector<types::ContentBlock>>(message.content)) {
      if (const auto* text = std::get_if<types::ContentBlock::Text>(&block.value)) {
        if (text->text.empty()) continue;
        if (!buffer.empty()) buffer += "\n\n";
        buffer += text->text;
        continue;
      }
      flush();
      std::visit(
          [&](const auto& body) {
            using B = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<B, types::ContentBlock::Image>) {
              segments.push_back(turn_segment("[image attachment]", age, recent, role));
            } else if constexpr (std::is_same_v<B, types::ContentBlock::ToolUse>) {
              // The input is written as compact JSON. The `replace` handler puts a replacement
              // character where the bytes are not valid UTF-8; the default handler would throw.
              PromptSegment segment = tool_result_segment(
                  body.name.empty() ? "tool_use" : body.name,
                  body.input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), age);
              segments.push_back(std::move(segment));
            } else if constexpr (std::is_same_v<B, types::ContentBlock::ToolResult>) {
              segments.push_back(tool_result_segment(
                  body.tool_name.empty() ? "tool" : body.tool_name, body.content, age));
            } else if constexpr (std::is_same_v<B, types::ContentBlock::Thinking>) {
              // Thinking is tagged as the assistant's whatever the message's own role is.
              if (!text::trim_white_space(body.thinking).empty()) {
                segments.push_back(turn_segment(body.thinking, age, recent,
                                                static_cast<std::uint8_t>(SegmentRole::assistant)));
              }
            }
          },
          block.value);
    }
    // Text after the last block of another kind is still in the buffer here.
    flush();
  }

  std::string request(user_message);
  if (request.empty() && trailing_user) request = content_text(trailing_user->content);
  // With no text from either source the list ends with the history, without a UserPrompt segment.
  if (request.empty()) return;
  PromptSegment segment;
  segment.text = std::move(request);
  segment.turns_ago = 0;
  segment.importance = 2.0f;
  segment.role = static_cast<std::uint8_t>(SegmentRole::user);
  segment.weight_class = 3;
  segment.kind = SegmentKind::UserPrompt;
  segments.push_back(std::move(segment));
}

}  // namespace velmiros::runtime
