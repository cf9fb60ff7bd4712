// The IRC receive task: the connection loop, registration, the server lines acted upon, and
// the paced writing of queued reply lines.
#include "irc_connection.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "irc_accounts.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/irc/irc_codec.hpp"
#include "velmiros/channels/irc/line_pacer.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::irc");
  return log;
}

// Why one connection ended.
enum class ConnectionEnd { Dropped, Shutdown, StreamGone };

// How many other nicks registration tries when the server answers each with 433.
constexpr std::size_t kMaxNickAlternatives = 5;
// The nick length every server allows, or the configured nick's if longer; a server that told
// its own (ISUPPORT NICKLEN, on an earlier connection) sets it.
constexpr std::size_t kMinimumNickLength = 9;

// The answers to a JOIN that say the bot will not be in the channel.
bool join_refused(std::string_view command) {
  for (std::string_view code : {"403", "405", "471", "473", "474", "475", "477"}) {
    if (command == code) return true;
  }
  return false;
}

// The `attempt`-th other nick (1-based) for `nick`, at most `length` bytes: "nick_", then
// "nick_2", "nick_3" ..., the nick cut short where the suffix would not fit.
std::string alternative_nick(const std::string& nick, std::size_t attempt, std::size_t length) {
  const std::string suffix = attempt == 1 ? "_" : "_" + std::to_string(attempt);
  const std::size_t room = length > suffix.size() ? length - suffix.size() : 0;
  return nick.substr(0, std::min(nick.size(), room)) + suffix;
}

class IrcConnection {
 public:
  IrcConnection(IrcTask& task, IrcLink& link, LinePacer& pacer, std::size_t nick_length)
      : task_(task),
        link_(link),
        pacer_(pacer),
        current_nick_(task.nick),
        nick_length_(nick_length > 0 ? nick_length
                                     : std::max(kMinimumNickLength, task.nick.size())) {}

  // Whether the server welcomed the bot on this connection.
  bool registered() const { return registered_; }
  // The longest nick the server said it allows, when it said so.
  std::optional<std::size_t> server_nick_length() const { return server_nick_length_; }

  ConnectionEnd serve() {
    while (true) {
      if (task_.shutdown.stop_requested()) {
        logger().info("IRC adapter shutting down");
        // Best effort: the connection is closed whether or not the server hears the QUIT.
        (void)link_.write("QUIT :VelmirOS shutting down\r\n", task_.settings.write_timeout);
        return ConnectionEnd::Shutdown;
      }
      if (!write_queued()) return ConnectionEnd::Dropped;
      auto line = link_.read_line(task_.settings.poll_slice);
      if (!line) {
        if (line.error().kind == ChannelErrorKind::Closed) {
          logger().info("IRC connection closed");
        } else {
          logger().warn("IRC read error: " + line.error().text());
        }
        return ConnectionEnd::Dropped;
      }
      if (!*line) continue;
      if (auto end = handle_line(**line)) return *end;
    }
  }

 private:
  // Writes what the pacer allows of the outgoing lines, a line of each recipient in turn;
  // false when a write failed. A line waits for the server's welcome, and a line to a
  // configured channel for the echo of the bot's JOIN: before them the server refuses it
  // ("Cannot send to channel") and the reply is lost. A channel still joining holds back no
  // other recipient.
  bool write_queued() {
    if (!registered_) return true;
    for (const auto& key : refused_) {
      auto [count, target] = task_.write_rx->drop(key);
      for (std::size_t i = 0; i < count; ++i) {
        logger().warn("IRC: dropped a reply to " + target + ", which the bot could not join");
      }
    }
    const ReplyLines::Held joining = [this](std::string_view key) {
      return configured_.contains(key) && !joined_.contains(key);
    };
    while (auto line = task_.write_rx->take(joining, [this] { return pacer_.take(); })) {
      if (auto written = link_.write(*line, task_.settings.write_timeout); !written) {
        logger().warn("IRC write failed: " + written.error().text());
        return false;
      }
    }
    return true;
  }

  // The server took none of the nicks so far: the next alternative, or the end of this
  // connection once they are used up (the caller's back-off paces the next try).
  std::optional<ConnectionEnd> nick_in_use() {
    logger().warn("IRC: nickname '" + current_nick_ + "' is already in use");
    if (registered_) return std::nullopt;  // a nick change the bot never asked for
    if (nick_attempts_ >= kMaxNickAlternatives) {
      logger().error("IRC: no free nickname after " + std::to_string(nick_attempts_) +
                     " alternatives of '" + task_.nick + "'");
      return ConnectionEnd::Dropped;
    }
    current_nick_ = alternative_nick(task_.nick, ++nick_attempts_, nick_length_);
    if (auto written = link_.write("NICK " + current_nick_ + "\r\n", task_.settings.write_timeout);
        !written) {
      logger().warn("IRC NICK send failed: " + written.error().text());
      return ConnectionEnd::Dropped;
    }
    return std::nullopt;
  }

  // ISUPPORT (005): the server's NICKLEN, kept for the nicks of later connections.
  void note_server_limits(const IrcMessage& message) {
    constexpr std::string_view kNickLen = "NICKLEN=";
    for (const auto& param : message.params) {
      if (!param.starts_with(kNickLen)) continue;
      std::size_t length = 0;
      const char* first = param.data() + kNickLen.size();
      const char* last = param.data() + param.size();
      if (auto [end, ec] = std::from_chars(first, last, length);
          ec == std::errc() && end == last && length > 0) {
        server_nick_length_ = length;
      }
    }
  }

  std::optional<ConnectionEnd> handle_line(std::string line) {
    // A server or client that sends Latin-1 must not cost the connection: the bytes that are
    // not UTF-8 become replacement characters.
    if (!text::is_valid_utf8(line)) line = text::to_valid_utf8(line);
    logger().debug("IRC < " + line);
    auto message = parse_irc_line(line);
    if (!message) return std::nullopt;
    const std::string& command = message->command;
    if (command == "001") return welcome();
    if (command == "433") return nick_in_use();
    if (command == "005") {
      note_server_limits(*message);
      return std::nullopt;
    }
    if (join_refused(command) && message->params.size() >= 2) {
      const std::string& channel = message->params[1];
      logger().warn("IRC: could not join " + channel + ": " + message->trailing.value_or(command));
      refused_.insert(text::to_ascii_lower(channel));
      return std::nullopt;
    }
    if (command == "PING") {
      std::string token = message->trailing          ? *message->trailing
                          : !message->params.empty() ? message->params.front()
                                                     : std::string();
      if (auto written = link_.write("PONG :" + token + "\r\n", task_.settings.write_timeout);
          !written) {
        logger().warn("IRC PONG send failed: " + written.error().text());
        return ConnectionEnd::Dropped;
      }
      return std::nullopt;
    }
    if (command == "CAP") return answer_capabilities(*message);
    accounts_.observe(*message, current_nick_);
    if (command == "JOIN" && message->prefix) {
      // With extended-join the trailing part is the joiner's real name, not the channel.
      const bool channel_first = accounts_.extended_join() && !message->params.empty();
      std::string channel = channel_first              ? message->params.front()
                            : message->trailing        ? *message->trailing
                            : !message->params.empty() ? message->params.front()
                                                       : std::string("?");
      if (text::iequals_ascii(nick_from_prefix(*message->prefix), current_nick_)) {
        logger().info("IRC joined " + channel);
        joined_.insert(text::to_ascii_lower(channel));
      }
      return std::nullopt;
    }
    if (command == "PRIVMSG") return deliver(*message);
    return std::nullopt;
  }

  std::optional<ConnectionEnd> answer_capabilities(const IrcMessage& message) {
    auto answer = accounts_.on_capability(message);
    if (!answer) return std::nullopt;
    if (auto written = link_.write(*answer, task_.settings.write_timeout); !written) {
      logger().warn("IRC CAP send failed: " + written.error().text());
      return ConnectionEnd::Dropped;
    }
    return std::nullopt;
  }

  std::optional<ConnectionEnd> welcome() {
    if (registered_) return std::nullopt;
    logger().info("IRC registered as " + current_nick_);
    for (const auto& channel : task_.channels) {
      if (auto written = link_.write("JOIN " + channel + "\r\n", task_.settings.write_timeout);
          !written) {
        logger().warn("IRC JOIN send failed: " + written.error().text());
        return ConnectionEnd::Dropped;
      }
      logger().info("IRC joining " + channel);
      configured_.insert(text::to_ascii_lower(channel));
    }
    registered_ = true;
    return std::nullopt;
  }

  std::optional<ConnectionEnd> deliver(const IrcMessage& message) {
    auto converted = irc_to_channel_message(message, current_nick_, accounts_.sender(message));
    if (!converted) return std::nullopt;
    logger().debug("IRC message from " + converted->sender.display_name + ": " +
                   content_debug_form(converted->content));
    auto queued = task_.messages->send(std::move(*converted), base::kWaitForever, task_.shutdown);
    if (queued) return std::nullopt;
    if (queued.error() == base::WaitError::stopped) return std::nullopt;  // QUIT at the loop head
    return ConnectionEnd::StreamGone;
  }

  IrcTask& task_;
  IrcLink& link_;
  LinePacer& pacer_;
  std::string current_nick_;
  std::size_t nick_length_;
  std::size_t nick_attempts_ = 0;
  std::optional<std::size_t> server_nick_length_;
  bool registered_ = false;
  // Lower-case channel names: joined when asked, joined as the server echoed, refused.
  std::set<std::string, std::less<>> configured_;
  std::set<std::string, std::less<>> joined_;
  std::set<std::string, std::less<>> refused_;
  IrcAccounts accounts_;
};

std::string registration_block(const IrcTask& task) {
  std::string block;
  block.reserve(1024);  // one buffer, so no copy of the password is left behind unwiped
  // Asked first, so that a server which can vouch for its users' accounts says how.
  block += kIrcCapabilityQuery;
  if (task.password) block += "PASS " + task.password->view() + "\r\n";
  block += "NICK " + task.nick + "\r\n";
  block += "USER " + task.nick + " 0 * :VelmirOS Bot\r\n";
  return block;
}

// Wipes the registration block, which holds the password, when it goes.
struct WipedText {
  std::string text;
  ~WipedText() {
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

void run_irc_connection(IrcTask task) {
  const std::string address = task.host + ":" + std::to_string(task.port);
  ReconnectBackoff backoff(task.settings.backoff_unit);
  LinePacer pacer(task.settings.line_burst, task.settings.line_interval);
  bool shutdown_said = false;
  std::size_t nick_length = 0;  // none known until a server tells its own
  while (!task.shutdown.stop_requested()) {
    logger().info("Connecting to IRC server at " + address + "...");
    IrcLink link;
    if (auto connected = link.connect(task.host, task.port, task.security,
                                      task.settings.connect_timeout, task.settings.tls_ca_file);
        !connected) {
      logger().warn("IRC connection failed: " + connected.error().text() + ", retrying in " +
                    backoff.text());
      backoff.wait(task.shutdown);
      continue;
    }
    logger().info("IRC connected to " + address);
    WipedText block{registration_block(task)};
    if (auto written = link.write(block.text, task.settings.write_timeout); !written) {
      logger().warn("IRC registration send failed: " + written.error().text());
      backoff.wait(task.shutdown);
      continue;
    }
    IrcConnection connection(task, link, pacer, nick_length);
    ConnectionEnd end = connection.serve();
    if (auto told = connection.server_nick_length()) nick_length = *told;
    // Only a connection the server took resets the wait: one that fails its registration every
    // time (no free nick) is retried at a growing pace.
    if (connection.registered()) backoff.reset();
    if (end == ConnectionEnd::StreamGone) {
      task.write_rx->close();
      task.messages->close();
      return;
    }
    if (end == ConnectionEnd::Shutdown) {
      shutdown_said = true;
      break;
    }
    link.close();
    if (task.shutdown.stop_requested()) break;
    logger().warn("IRC: reconnecting in " + backoff.text());
    backoff.wait(task.shutdown);
  }
  if (!shutdown_said) logger().info("IRC connection loop stopped");
  task.write_rx->close();
  task.messages->close();
}

}  // namespace velmiros::channels
