// Channel names and keys, the adapter interface's defaults and `split_message`.
#include "velmiros/channels/types/channel_types.hpp"

#include <array>
#include <charconv>

#include "velmiros/text/quoted.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

struct KindNames {
  ChannelType::Kind kind;
  std::string_view key;
  std::string_view name;
};

constexpr std::array<KindNames, 12> kKindNames{{
    {ChannelType::Kind::Telegram, "Telegram", "telegram"},
    {ChannelType::Kind::WhatsApp, "WhatsApp", "whatsapp"},
    {ChannelType::Kind::Slack, "Slack", "slack"},
    {ChannelType::Kind::Discord, "Discord", "discord"},
    {ChannelType::Kind::Signal, "Signal", "signal"},
    {ChannelType::Kind::Matrix, "Matrix", "matrix"},
    {ChannelType::Kind::Email, "Email", "email"},
    {ChannelType::Kind::Teams, "Teams", "teams"},
    {ChannelType::Kind::Mattermost, "Mattermost", "mattermost"},
    {ChannelType::Kind::WebChat, "WebChat", "webchat"},
    {ChannelType::Kind::CLI, "CLI", "cli"},
    {ChannelType::Kind::Mqtt, "Mqtt", "mqtt"},
}};

bool is_continuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

std::string number_text(double value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc{}) return "0";
  return std::string(buffer.data(), end);
}

}  // namespace

std::string_view channel_kind_name(const ChannelType& channel) {
  if (channel.kind == ChannelType::Kind::Custom) return channel.custom;
  for (const auto& entry : kKindNames) {
    if (entry.kind == channel.kind) return entry.name;
  }
  return channel.custom;
}

std::string channel_key(const ChannelType& channel) {
  if (channel.kind == ChannelType::Kind::Custom) return "Custom(\"" + channel.custom + "\")";
  for (const auto& entry : kKindNames) {
    if (entry.kind == channel.kind) return std::string(entry.key);
  }
  return {};
}

std::string content_debug_text(const ChannelContent& content) {
  struct Visitor {
    std::string operator()(const ChannelContent::Text& c) const { return "Text(" + c.text + ")"; }
    std::string operator()(const ChannelContent::Image& c) const {
      return "Image { url: " + c.url + ", caption: " + c.caption.value_or("None") + " }";
    }
    std::string operator()(const ChannelContent::File& c) const {
      return "File { url: " + c.url + ", filename: " + c.filename + " }";
    }
    std::string operator()(const ChannelContent::FileData& c) const {
      return "FileData { " + std::to_string(c.data.size()) + " bytes, filename: " + c.filename +
             ", mime_type: " + c.mime_type + " }";
    }
    std::string operator()(const ChannelContent::Voice& c) const {
      return "Voice { url: " + c.url + ", duration_seconds: " + std::to_string(c.duration_seconds) +
             " }";
    }
    std::string operator()(const ChannelContent::Location& c) const {
      return "Location { lat: " + number_text(c.lat) + ", lon: " + number_text(c.lon) + " }";
    }
    std::string operator()(const ChannelContent::Command& c) const {
      std::string out = "Command { name: " + c.name + ", args: [";
      for (std::size_t i = 0; i < c.args.size(); ++i) out += (i ? ", " : "") + c.args[i];
      return out + "] }";
    }
  };
  return std::visit(Visitor{}, content.value);
}

std::string content_debug_form(const ChannelContent& content) {
  struct Visitor {
    std::string operator()(const ChannelContent::Text& c) const {
      return "Text(" + text::debug_quoted(c.text) + ")";
    }
    std::string operator()(const ChannelContent::Image& c) const {
      return "Image { url: " + text::debug_quoted(c.url) + ", caption: " +
             (c.caption ? "Some(" + text::debug_quoted(*c.caption) + ")" : std::string("None")) +
             " }";
    }
    std::string operator()(const ChannelContent::File& c) const {
      return "File { url: " + text::debug_quoted(c.url) +
             ", filename: " + text::debug_quoted(c.filename) + " }";
    }
    std::string operator()(const ChannelContent::FileData& c) const {
      return "FileData { " + std::to_string(c.data.size()) +
             " bytes, filename: " + text::debug_quoted(c.filename) +
             ", mime_type: " + text::debug_quoted(c.mime_type) + " }";
    }
    std::string operator()(const ChannelContent::Voice& c) const {
      return "Voice { url: " + text::debug_quoted(c.url) +
             ", duration_seconds: " + std::to_string(c.duration_seconds) + " }";
    }
    std::string operator()(const ChannelContent::Location& c) const {
      return "Location { lat: " + number_text(c.lat) + ", lon: " + number_text(c.lon) + " }";
    }
    std::string operator()(const ChannelContent::Command& c) const {
      return "Command { name: " + text::debug_quoted(c.name) +
             ", args: " + text::debug_quoted_list(c.args) + " }";
    }
  };
  return std::visit(Visitor{}, content.value);
}

ChannelContent::Command parse_slash_command(std::string_view text) {
  std::size_t blank = text.find(' ');
  std::string_view head = text.substr(0, blank);
  while (head.starts_with('/')) head.remove_prefix(1);
  ChannelContent::Command command{std::string(head), {}};
  if (blank != std::string_view::npos) {
    for (auto word : text::split_white_space(text.substr(blank + 1)))
      command.args.emplace_back(word);
  }
  return command;
}

std::string_view reply_phase_emoji(ReplyPhase phase) {
  switch (phase) {
    case ReplyPhase::Queued:
      return "\u23F3";
    case ReplyPhase::Thinking:
      return "\U0001F914";
    case ReplyPhase::ToolUse:
      return "\u2699\uFE0F";
    case ReplyPhase::Writing:
      return "\u270D\uFE0F";
    case ReplyPhase::Done:
      return "\u2705";
    case ReplyPhase::Error:
      return "\u274C";
  }
  return "\u23F3";
}

AdapterResult ChannelAdapter::send_typing(const ChannelUser&) {
  return {};
}

AdapterResult ChannelAdapter::send_reaction(const ChannelUser&, std::string_view,
                                            const LifecycleReaction&) {
  return {};
}

AdapterResult ChannelAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                             std::string_view) {
  return send(user, std::move(content));
}

std::vector<std::string_view> split_message(std::string_view text, std::size_t max_len) {
  if (text.size() <= max_len) return {text};
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.size() <= max_len) {
      pieces.push_back(rest);
      break;
    }
    std::size_t cut = 0;
    for (std::size_t i = max_len; i >= 1; --i) {
      if (!is_continuation(static_cast<unsigned char>(rest[i]))) {
        cut = i;
        break;
      }
    }
    std::size_t line_feed = rest.substr(0, cut).rfind('\n');
    if (line_feed != std::string_view::npos) {
      cut = line_feed;
    } else if (cut == 0) {
      // A window of continuation bytes only (not UTF-8): cut it whole rather than loop.
      cut = max_len;
    }
    pieces.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
    if (rest.starts_with("\r\n")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with('\n')) {
      rest.remove_prefix(1);
    }
  }
  return pieces;
}

}  // namespace velmiros::channels
