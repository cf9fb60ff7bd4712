// The IRC line codec: parsing server lines and turning a PRIVMSG into a channel message.
#include "velmiros/channels/irc/irc_codec.hpp"

#include <chrono>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {

std::optional<IrcMessage> parse_irc_line(std::string_view line) {
  line = text::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  IrcMessage message;
  std::string_view rest = line;
  if (line.starts_with(':')) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    message.prefix = std::string(line.substr(1, blank - 1));
    rest = line.substr(blank + 1);
  }
  std::string_view middle = rest;
  if (std::size_t mark = rest.find(" :"); mark != std::string_view::npos) {
    message.trailing = std::string(rest.substr(mark + 2));
    middle = rest.substr(0, mark);
  }
  auto words = text::split_white_space(middle);
  if (words.empty()) return std::nullopt;
  message.command = std::string(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) message.params.emplace_back(words[i]);
  return message;
}

std::string nick_from_prefix(std::string_view prefix) {
  return std::string(prefix.substr(0, prefix.find('!')));
}

namespace {

bool nick_character(char c) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || std::string_view("[]\\`_^{|}-").find(c) != std::string_view::npos;
}

}  // namespace

bool mentions_nick(std::string_view body, std::string_view nick) {
  if (nick.empty()) return false;
  for (std::size_t at = 0; at + nick.size() <= body.size(); ++at) {
    if (!text::iequals_ascii(body.substr(at, nick.size()), nick)) continue;
    bool starts = at == 0 || !nick_character(body[at - 1]);
    std::size_t end = at + nick.size();
    bool ends = end == body.size() || !nick_character(body[end]);
    if (starts && ends) return true;
  }
  return false;
}

namespace {

// The text after a "/": the name is the first blank-separated word without that one "/".
ChannelContent::Command irc_command(std::string_view text) {
  std::size_t blank = text.find(' ');
  ChannelContent::Command command{
      std::string(
          text.substr(1, blank == std::string_view::npos ? std::string_view::npos : blank - 1)),
      {}};
  if (blank != std::string_view::npos) {
    for (auto word : text::split_white_space(text.substr(blank + 1))) {
      command.args.emplace_back(word);
    }
  }
  return command;
}

}  // namespace

std::optional<ChannelMessage> irc_to_channel_message(const IrcMessage& message,
                                                     std::string_view own_nick) {
  if (message.command != "PRIVMSG" || !message.prefix) return std::nullopt;
  std::string sender = nick_from_prefix(*message.prefix);
  if (text::iequals_ascii(sender, own_nick)) return std::nullopt;
  if (message.params.empty() || !message.trailing || message.trailing->empty()) {
    return std::nullopt;
  }
  const std::string& target = message.params.front();
  const std::string& body = *message.trailing;
  bool is_channel = !target.empty() && (target.front() == '#' || target.front() == '&');

  ChannelMessage out;
  out.channel = ChannelType::custom_named("irc");
  out.sender = ChannelUser{is_channel ? target : sender, sender, std::nullopt};
  if (body.starts_with('/')) {
    out.content.value = irc_command(body);
  } else {
    out.content = ChannelContent::text(body);
  }
  out.timestamp = std::chrono::system_clock::now();
  out.is_group = is_channel;
  // The nick is what the network knows the sender by; authorisation and pairing key on it.
  out.metadata.emplace(kMetaSenderUserId, sender);
  // Channels answer only when addressed unless their policy says otherwise.
  if (is_channel && mentions_nick(body, own_nick)) out.metadata.emplace(kMetaWasMentioned, true);
  return out;
}

}  // namespace velmiros::channels
