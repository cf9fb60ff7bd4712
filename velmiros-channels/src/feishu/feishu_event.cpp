// Feishu and Lark message events read into channel messages.
#include "velmiros/channels/feishu/feishu_event.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

constexpr std::string_view kMessageEvent = "im.message.receive_v1";
constexpr std::string_view kPlaceholder = "@_user_";

// "/name a  b" as a command: split at every single blank, so runs of blanks give empty words.
ChannelContent::Command blank_split_command(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    auto blank = text.find(' ', start);
    words.emplace_back(text.substr(start, blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  std::string_view name = words.front();
  while (name.starts_with('/')) name.remove_prefix(1);
  ChannelContent::Command command{std::string(name), {}};
  command.args.assign(words.begin() + 1, words.end());
  return command;
}

// Whether the character at `at` is a decimal digit of any script (general category Nd, as a
// Unicode-aware `\d` reads it); `at` then moves past it.
bool is_decimal_digit(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto offset = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, offset, length, c);
  if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return false;
  at = static_cast<std::size_t>(offset);
  return true;
}

ChannelContent content_of(std::string text) {
  if (text.starts_with('/')) return ChannelContent{blank_split_command(text)};
  return ChannelContent::text(std::move(text));
}

std::string text_member(const json* object, std::string_view key) {
  return json_text(json_member(object, key)).value_or("");
}

}  // namespace

std::optional<std::string> parse_post_content(const json& post) {
  if (!post.is_object()) return std::nullopt;
  const json* paragraphs = nullptr;
  for (const char* locale : {"en_us", "zh_cn", "ja_jp", "zh_hk", "zh_tw"}) {
    const json* body = json_member(post, locale);
    if (body && body->is_object() && body->contains("content")) {
      paragraphs = json_member(body, "content");
      break;
    }
  }
  if (!paragraphs) paragraphs = json_member(post, "content");
  if (!paragraphs || !paragraphs->is_array()) return std::nullopt;
  std::string out;
  for (const json& paragraph : *paragraphs) {
    if (!paragraph.is_array()) return std::nullopt;
    for (const json& element : paragraph) {
      auto tag = json_text(json_member(element, "tag"));
      if (!element.is_object() || !tag) continue;
      if (*tag == "text") {
        out += text_member(&element, "text");
      } else if (*tag == "a") {
        out += text_member(&element, "text");
        if (auto href = json_text(json_member(element, "href"))) out += "(" + *href + ")";
      } else if (*tag == "at") {
        if (auto name = json_text(json_member(element, "user_name"))) out += "@" + *name;
      }
    }
    out += '\n';
  }
  std::string trimmed(text::trim_white_space(out));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string strip_mentions(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto found = text.find(kPlaceholder, at);
    if (found == std::string_view::npos) break;
    std::size_t end = found + kPlaceholder.size();
    std::size_t digits = end;
    while (digits < text.size()) {
      std::size_t next = digits;
      if (!is_decimal_digit(text, next)) break;
      digits = next;
    }
    if (digits == end) {
      out += text.substr(at, end - at);
      at = end;
      continue;
    }
    out += text.substr(at, found - at);
    // The white space after the placeholder goes with it.
    std::string_view rest = text.substr(digits);
    std::string_view trimmed = text::trim_white_space(rest);
    at = trimmed.empty() ? text.size()
                         : digits + static_cast<std::size_t>(trimmed.data() - rest.data());
  }
  out += text.substr(at);
  return std::string(text::trim_white_space(out));
}

bool should_respond_in_group(std::string_view text, const json& mentions,
                             const std::vector<std::string>& bot_names) {
  if (mentions.is_array() && !mentions.empty()) return true;
  if (text.find('?') != std::string_view::npos ||
      text.find("\xEF\xBC\x9F") != std::string_view::npos) {
    return true;
  }
  const std::string lower = text::unicode_lower(text);
  for (const auto& name : bot_names) {
    if (lower.find(text::unicode_lower(name)) != std::string::npos) return true;
  }
  return false;
}

std::optional<ChannelMessage> parse_feishu_event(const json& event,
                                                 const std::vector<std::string>& bot_names,
                                                 std::string_view channel_name) {
  const json* header = json_member(event, "header");
  if (!header || !header->is_object() ||
      json_text(json_member(header, "event_type")) != kMessageEvent) {
    return std::nullopt;
  }
  const json* body = json_member(event, "event");
  const json* message = json_member(body, "message");
  const json* sender = json_member(body, "sender");
  if (!body || !body->is_object() || !message || !message->is_object() || !sender ||
      !sender->is_object()) {
    return std::nullopt;
  }
  if (json_text(json_member(sender, "sender_type")) == "bot") return std::nullopt;
  const std::string type = text_member(message, "message_type");
  const json content =
      base::parse_json_or_discarded(json_text(json_member(message, "content")).value_or("{}"));
  const json parsed = content.is_discarded() ? json(nullptr) : content;
  std::string text;
  if (type == "text") {
    text = std::string(text::trim_white_space(text_member(&parsed, "text")));
    if (text.empty()) return std::nullopt;
  } else if (type == "post") {
    auto flattened = parse_post_content(parsed);
    if (!flattened) return std::nullopt;
    text = std::move(*flattened);
  } else {
    return std::nullopt;
  }
  const std::string message_id = text_member(message, "message_id");
  const std::string chat_id = text_member(message, "chat_id");
  const std::string chat_type = json_text(json_member(message, "chat_type")).value_or("p2p");
  const std::string open_id = text_member(json_member(sender, "sender_id"), "open_id");
  const json* mentions_member = json_member(message, "mentions");
  const json mentions = mentions_member ? *mentions_member : json(nullptr);
  const bool is_group = chat_type == "group";
  if (is_group) {
    text = strip_mentions(text);
    if (text.empty() || !should_respond_in_group(text, mentions, bot_names)) return std::nullopt;
  }
  ChannelMessage out;
  out.channel = ChannelType::custom_named(std::string(channel_name));
  out.platform_message_id = message_id;
  out.sender = ChannelUser{chat_id, open_id, std::nullopt};
  out.content = content_of(std::move(text));
  out.timestamp = std::chrono::system_clock::now();
  out.is_group = is_group;
  out.thread_id = json_text(json_member(message, "root_id"));
  out.metadata.emplace("chat_id", chat_id);
  out.metadata.emplace("message_id", message_id);
  out.metadata.emplace("chat_type", chat_type);
  out.metadata.emplace("sender_id", open_id);
  // Metadata holds scalars: the mentions travel as their compact JSON text.
  if (!mentions.is_null()) out.metadata.emplace("mentions", mentions.dump());
  // A group message that got here passed the rule above: it is addressed to the bot.
  if (is_group) out.metadata.emplace(kMetaWasMentioned, true);
  return out;
}

std::optional<ChannelMessage> parse_feishu_legacy_event(const json& event,
                                                        std::string_view channel_name) {
  const json* body = json_member(event, "event");
  auto text = json_text(json_member(body, "text"));
  if (!text || text->empty()) return std::nullopt;
  ChannelMessage out;
  out.channel = ChannelType::custom_named(std::string(channel_name));
  out.platform_message_id = text_member(body, "open_message_id");
  out.sender =
      ChannelUser{text_member(body, "open_chat_id"), text_member(body, "open_id"), std::nullopt};
  out.content = content_of(std::move(*text));
  out.timestamp = std::chrono::system_clock::now();
  out.is_group = json_text(json_member(body, "chat_type")) == "group";
  return out;
}

}  // namespace velmiros::channels
