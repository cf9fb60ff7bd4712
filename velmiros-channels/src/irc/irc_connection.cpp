// The IRC receive task: the connection loop, registration, the server lines acted upon, and
// the paced writing of queued reply lines.
#include "irc_connection.hpp"

#include <openssl/crypto.h>

#include <algorithm>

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

class IrcConnection {
 public:
  IrcConnection(IrcTask& task, IrcLink& link, LinePacer& pacer)
      : task_(task), link_(link), pacer_(pacer), current_nick_(task.nick) {}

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
  // Writes what the pacer allows of the outgoing queue; false when a write failed.
  bool write_queued() {
    while (true) {
      if (!held_) {
        auto next = task_.write_rx->try_recv();
        if (!next) return true;
        held_ = std::move(*next);
      }
      if (!pacer_.take()) return true;
      auto written = link_.write(*held_, task_.settings.write_timeout);
      held_.reset();
      if (!written) {
        logger().warn("IRC write failed: " + written.error().text());
        return false;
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
    if (command == "433") {
      logger().warn("IRC: nickname '" + current_nick_ + "' is already in use");
      current_nick_ += "_";
      // A failed write shows again on the next read or write; the loop ends there.
      (void)link_.write("NICK " + current_nick_ + "\r\n", task_.settings.write_timeout);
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
    if (command == "JOIN" && message->prefix) {
      std::string channel = message->trailing          ? *message->trailing
                            : !message->params.empty() ? message->params.front()
                                                       : std::string("?");
      if (text::iequals_ascii(nick_from_prefix(*message->prefix), current_nick_)) {
        logger().info("IRC joined " + channel);
      }
      return std::nullopt;
    }
    if (command == "PRIVMSG") return deliver(*message);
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
    }
    registered_ = true;
    return std::nullopt;
  }

  std::optional<ConnectionEnd> deliver(const IrcMessage& message) {
    auto converted = irc_to_channel_message(message, current_nick_);
    if (!converted) return std::nullopt;
    logger().debug("IRC message from " + converted->sender.display_name + ": " +
                   content_debug_text(converted->content));
    auto queued = task_.messages->send(std::move(*converted), base::kWaitForever, task_.shutdown);
    if (queued) return std::nullopt;
    if (queued.error() == base::WaitError::stopped) return std::nullopt;  // QUIT at the loop head
    return ConnectionEnd::StreamGone;
  }

  IrcTask& task_;
  IrcLink& link_;
  LinePacer& pacer_;
  std::string current_nick_;
  bool registered_ = false;
  std::optional<std::string> held_;
};

std::string registration_block(const IrcTask& task) {
  std::string block;
  block.reserve(1024);  // one buffer, so no copy of the password is left behind unwiped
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
    backoff.reset();
    logger().info("IRC connected to " + address);
    WipedText block{registration_block(task)};
    if (auto written = link.write(block.text, task.settings.write_timeout); !written) {
      logger().warn("IRC registration send failed: " + written.error().text());
      backoff.wait(task.shutdown);
      continue;
    }
    IrcConnection connection(task, link, pacer);
    ConnectionEnd end = connection.serve();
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
