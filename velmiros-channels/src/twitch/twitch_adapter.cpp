// The Twitch adapter's lines, chat-line parser, start, stop and sending of replies.
#include "velmiros/channels/twitch/twitch_adapter.hpp"

#include <thread>

#include "twitch_loop.hpp"
#include "velmiros/channels/irc/irc_adapter.hpp"
#include "velmiros/channels/irc/irc_link.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

constexpr std::string_view kUnsupported = "(Unsupported content type)";
// Chat lines are longer than plain IRC's 512 bytes; the 500-byte pieces go out whole.
constexpr std::size_t kTwitchMaxLineBytes = 8192;

}  // namespace

std::optional<TwitchChatLine> parse_privmsg(std::string_view line) {
  if (!line.starts_with(':')) return std::nullopt;
  line.remove_prefix(1);
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view prefix = line.substr(0, blank);
  std::string_view rest = line.substr(blank + 1);
  if (!rest.starts_with("PRIVMSG ")) return std::nullopt;
  rest.remove_prefix(8);
  std::size_t channel_end = rest.find(' ');
  if (channel_end == std::string_view::npos) return std::nullopt;
  std::string_view after = rest.substr(channel_end);
  std::size_t colon = after.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return TwitchChatLine{std::string(prefix.substr(0, prefix.find('!'))),
                        std::string(rest.substr(0, channel_end)),
                        std::string(after.substr(colon + 1))};
}

std::string twitch_pass_line(std::string_view token) {
  if (token.starts_with("oauth:")) return "PASS " + std::string(token) + "\r\n";
  return "PASS oauth:" + std::string(token) + "\r\n";
}

std::vector<std::string> twitch_join_lines(const std::vector<std::string>& channels) {
  std::vector<std::string> lines;
  for (std::string_view channel : channels) {
    while (channel.starts_with('#')) channel.remove_prefix(1);
    lines.push_back("JOIN #" + std::string(channel) + "\r\n");
  }
  return lines;
}

TwitchAdapter::TwitchAdapter(extensions::SecretText oauth_token, std::vector<std::string> channels,
                             std::string nick, TwitchSettings settings)
    : oauth_token_(std::move(oauth_token)),
      channels_(std::move(channels)),
      nick_(std::move(nick)),
      settings_(std::move(settings)) {}

TwitchAdapter::~TwitchAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> TwitchAdapter::start() {
  twitch_logger().info("Twitch adapter connecting to " + settings_.host + ":" +
                       std::to_string(settings_.port));
  auto messages = std::make_shared<MessageStream>(kMessageStreamCapacity);
  TwitchTask task;
  task.pass_line = extensions::SecretText(twitch_pass_line(oauth_token_.view()));
  task.nick_line = "NICK " + nick_ + "\r\n";
  if (settings_.user_line) task.nick_line += "USER " + nick_ + " 0 * :" + nick_ + "\r\n";
  task.join_lines = twitch_join_lines(channels_);
  task.own_nick = text::unicode_lower(nick_);
  task.settings = settings_;
  task.shutdown = shutdown_.get_token();
  task.messages = messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_twitch_loop(std::move(task)); });
  return messages;
}

// A reply goes out over a short connection of its own: log in, give the server a moment to
// take the login, one PRIVMSG line per piece, then QUIT.
AdapterResult TwitchAdapter::send(const ChannelUser& user, ChannelContent content) {
  // A channel holding a line break would end the PRIVMSG line early and send the rest as a
  // command of its own.
  if (breaks_irc_line(user.platform_id)) {
    return std::unexpected(
        ChannelError::invalid_input("Twitch channel contains a line break: refused"));
  }
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  std::string_view body = text ? std::string_view(text->text) : kUnsupported;
  IrcLink link;
  if (auto connected = link.connect(settings_.host, settings_.port, LinkSecurity::Tls,
                                    settings_.connect_timeout, settings_.tls_ca_file);
      !connected) {
    return connected;
  }
  std::string pass_line = twitch_pass_line(oauth_token_.view());
  auto logged_in = link.write(pass_line, settings_.write_timeout);
  extensions::wipe_text(pass_line);
  if (!logged_in) return logged_in;
  if (auto nick = link.write("NICK " + nick_ + "\r\n", settings_.write_timeout); !nick) return nick;
  std::this_thread::sleep_for(settings_.reply_login_pause);
  for (const auto& line :
       irc_reply_lines(user.platform_id, body, kTwitchSplitLimit, kTwitchMaxLineBytes)) {
    if (auto written = link.write(line, settings_.write_timeout); !written) return written;
  }
  // The lines are written; a farewell the server does not take changes nothing.
  (void)link.write("QUIT\r\n", settings_.write_timeout);
  link.close();
  return {};
}

AdapterResult TwitchAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
