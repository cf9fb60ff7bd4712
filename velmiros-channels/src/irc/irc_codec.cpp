// The IRC line codec: parsing server lines and turning a PRIVMSG into a channel message.
#include "velmiros/channels/irc/irc_codec.hpp"

#include <chrono>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {

namespace {

// A tag value with its escapes undone: "\:" is ";", "\s" a blank, "\\" a backslash, "\r"
// and "\n" CR and LF; a backslash before any other character is dropped, and so is one at the
// end.
std::string unescape_tag_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) break;
    switch (value[i]) {
      case ':':
        out += ';';
        break;
      case 's':
        out += ' ';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        out += value[i];
    }
  }
  return out;
}

void parse_tags(std::string_view text, IrcMessage& message) {
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view tag = text.substr(0, end);
    if (!tag.empty()) {
      std::size_t equals = tag.find('=');
      std::string key(tag.substr(0, equals));
      std::string value = equals == std::string_view::npos
                              ? std::string()
                              : unescape_tag_value(tag.substr(equals + 1));
      message.tags.insert_or_assign(std::move(key), std::move(value));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<IrcMessage> parse_irc_line(std::string_view line) {
  line = text::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  IrcMessage message;
  if (line.starts_with('@')) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    parse_tags(line.substr(1, blank - 1), message);
    line = text::trim_white_space(line.substr(blank + 1));
  }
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
                                                     std::string_view own_nick,
                                                     const IrcSenderAccount& account) {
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
  // A nick is free for any client to take; what a user binding may name beside it is the
  // full address the server saw and the account the server vouches for.
  const std::string& prefix = *message.prefix;
  if (std::size_t bang = prefix.find('!');
      bang != std::string::npos && prefix.find('@', bang) != std::string::npos) {
    out.metadata.emplace(kMetaSenderMask, prefix);
  }
  if (account.vouched) {
    out.metadata.emplace(kMetaAccountsVouched, true);
    if (account.account) out.metadata.emplace(kMetaSenderAccount, *account.account);
  }
  // Channels answer only when addressed unless their policy says otherwise.
  if (is_channel && mentions_nick(body, own_nick)) out.metadata.emplace(kMetaWasMentioned, true);
  return out;
}

}  // namespace velmiros::channels
