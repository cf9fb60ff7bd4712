// The Twitch receive loop and the conversion of chat lines into messages.
#include "twitch_loop.hpp"

#include <chrono>

#include "velmiros/base/uuid.hpp"
#include "velmiros/channels/irc/irc_codec.hpp"
#include "velmiros/channels/irc/irc_link.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {

// Holds a Twitch chat connection open and turns its chat lines into messages for the bridge.
// run_twitch_loop connects, logs in and lets a TwitchReader read until the connection drops, a
// stop is asked for or the bridge drops the stream; only a drop leads to another attempt, after a
// backoff wait. The reader answers PING itself and passes chat lines through parse_privmsg and
// twitch_message to the shared queue. The stream is closed once, when the loop ends.
const base::Logger& twitch_logger() {
  static const base::Logger log("velmiros_channels::twitch");
  return log;
}

// own_nick must already be lower case, as start() prepares it, since only the line's nick is
// lowered here. The adapter's own lines and empty ones give no message, which keeps the bot from
// answering itself.
std::optional<ChannelMessage> twitch_message(const TwitchChatLine& line,
                                             std::string_view own_nick) {
  if (text::unicode_lower(line.nick) == own_nick || line.text.empty()) return std::nullopt;
  ChannelMessage message;
  message.channel = ChannelType::custom_named("twitch");
  // The parsed line carries no id of its own, so a random one is made.
  message.platform_message_id = base::to_string(base::new_uuid_v4());
  // The channel, not the person, is the platform id, because send() addresses its reply to that
  // field.
  message.sender = ChannelUser{line.channel, line.nick, std::nullopt};
  if (line.text.starts_with('!') || line.text.starts_with('/')) {
    std::string_view rest = line.text;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    while (rest.starts_with('!')) rest.remove_prefix(1);
    // "!ask two words" has lost its mark by now, so the blank is at 3, the name is "ask" and the
    // arguments are "two" and "words". With no blank, substr takes the whole rest as the name and
    // the arguments stay empty.
    std::size_t blank = rest.find(' ');
    ChannelContent::Command command{std::string(rest.substr(0, blank)), {}};
    if (blank != std::string_view::npos) {
      for (auto word : text::split_white_space(rest.substr(blank + 1))) {
        command.args.emplace_back(word);
      }
    }
    message.content.value = std::move(command);
  } else {
    message.content = ChannelContent::text(line.text);
  }
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = true;
  // The login name is the account's stable handle in chat; authorisation keys on it.
  message.metadata.emplace(kMetaSenderUserId, text::unicode_lower(line.nick));
  // Chat answers only when addressed unless the channel's policy says otherwise.
  if (mentions_nick(line.text, own_nick)) message.metadata.emplace(kMetaWasMentioned, true);
  return message;
}

namespace {

const base::Logger& logger() {
  return twitch_logger();
}

// Dropped makes the outer loop reconnect; the other two end it.
enum class ReadEnd { Dropped, Shutdown, StreamGone };

// Serves one connection. It holds references only, so the task and the link must outlive it.
class TwitchReader {
 public:
  TwitchReader(TwitchTask& task, IrcLink& link) : task_(task), link_(link) {}

  ReadEnd serve() {
    while (true) {
      // Checked before each read, and reads are given only poll_slice to wait, so a quiet channel
      // does not delay a stop for long.
      if (task_.shutdown.stop_requested()) {
        logger().info("Twitch adapter shutting down");
        // Best effort: the connection is closed whether or not the server hears the QUIT.
        (void)link_.write("QUIT :Shutting down\r\n", task_.settings.write_timeout);
        return ReadEnd::Shutdown;
      }
      auto line = link_.read_line(task_.settings.poll_slice);
      if (!line) {
        // Both cases end in a reconnect; they differ only in how loudly they are logged.
        if (line.error().kind == ChannelErrorKind::Closed) {
          logger().info("Twitch IRC connection closed");
        } else {
          logger().warn("Twitch IRC read error: " + line.error().text());
        }
        return ReadEnd::Dropped;
      }
      // No line arrived this time, which is not an error: go round and look at the stop again.
      if (!*line) continue;
      if (!handle(std::move(**line))) return ReadEnd::StreamGone;
    }
  }

 private:
  // False when the bridge has dropped the stream.
  bool handle(std::string line) {
    while (line.ends_with('\n')) line.pop_back();
    while (line.ends_with('\r')) line.pop_back();
    // Bytes that are not UTF-8 become replacement characters rather than end the connection.
    if (!text::is_valid_utf8(line)) line = text::to_valid_utf8(line);
    // The server drops clients that do not answer. The rest of the line goes back unchanged, so
    // "PING :abc" is answered with "PONG :abc".
    if (line.size() >= 4 && line.starts_with("PING")) {
      // A failed write shows again on the next read or write; the loop ends there.
      (void)link_.write("PONG" + line.substr(4) + "\r\n", task_.settings.write_timeout);
      return true;
    }
    auto chat = parse_privmsg(line);
    // Server notices, join echoes and other lines that are not chat are skipped, and reading goes
    // on.
    if (!chat) return true;
    auto message = twitch_message(*chat, task_.own_nick);
    if (!message) return true;
    // Waits while the queue is full, which also pauses reading. A stop during the wait counts as
    // success here, so that serve() sees it on its next turn and can still send QUIT.
    auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
    return queued || queued.error() == base::WaitError::stopped;
  }

  TwitchTask& task_;
  IrcLink& link_;
};

// Writes the login and the joins; false (after its warning) when the connection must go.
bool log_in(TwitchTask& task, IrcLink& link) {
  // The password has to go out before NICK, as IRC requires it ahead of registration.
  if (!link.write(task.pass_line.view(), task.settings.write_timeout)) {
    logger().warn("Twitch: failed to send PASS");
    return false;
  }
  if (!link.write(task.nick_line, task.settings.write_timeout)) {
    logger().warn("Twitch: failed to send NICK");
    return false;
  }
  for (const auto& join : task.join_lines) {
    if (!link.write(join, task.settings.write_timeout)) {
      logger().warn("Twitch: failed to send JOIN");
      // A failed join skips the remaining ones but does not fail the login; the reader's next read
      // shows whether the connection still works.
      break;
    }
  }
  return true;
}

}  // namespace

void run_twitch_loop(TwitchTask task) {
  ReconnectBackoff backoff(task.settings.backoff_unit);
  // Set when the reader has already logged the shutdown, so that it is not reported twice.
  bool shutdown_said = false;
  while (!task.shutdown.stop_requested()) {
    // A new link for each attempt, so nothing from a broken connection carries over.
    IrcLink link;
    if (auto connected = link.connect(task.settings.host, task.settings.port, LinkSecurity::Tls,
                                      task.settings.connect_timeout, task.settings.tls_ca_file);
        !connected) {
      logger().warn("Twitch: connection failed: " + connected.error().text() + ", retrying in " +
                    backoff.text());
      backoff.wait(task.shutdown);
      continue;
    }
    if (!log_in(task, link)) {
      backoff.wait(task.shutdown);
      continue;
    }
    logger().info("Twitch IRC connected and joined channels");
    // Reset only after a login has been written, so repeated failures to connect do not start the
    // delays afresh.
    backoff.reset();
    TwitchReader reader(task, link);
    ReadEnd end = reader.serve();
    if (end == ReadEnd::StreamGone) break;
    if (end == ReadEnd::Shutdown) {
      shutdown_said = true;
      break;
    }
    // Closed before the wait, so the dead connection is not held open during the backoff.
    link.close();
    if (task.shutdown.stop_requested()) break;
    logger().warn("Twitch: reconnecting in " + backoff.text());
    backoff.wait(task.shutdown);
  }
  if (!shutdown_said && task.shutdown.stop_requested()) logger().info("Twitch IRC loop stopped");
  // Reached on each way out of the loop, so a bridge reading the stream learns that no more
  // messages will come.
  task.messages->close();
}

}  // namespace velmiros::channels
