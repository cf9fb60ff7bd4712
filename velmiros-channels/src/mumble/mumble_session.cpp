// The Mumble receive task: pings, received frames, queued replies and reconnection.
#include "mumble/mumble_session.hpp"

#include <openssl/crypto.h>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/mumble/mumble_codec.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

// Serves a Mumble connection in one loop that writes queued replies, pings when due, reads for a
// short slice and passes text messages to the bridge. run_mumble_session wraps that loop: it
// replaces a dropped link after a backoff wait and ends on a stop or a closed stream. The link
// handed to it must already be logged in, as serving starts without a login. Both loops share the
// backoff, so received frames shorten the next reconnect delay.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::mumble");
  return log;
}

// Why serving one connection ended.
enum class SessionEnd { Dropped, Shutdown, StreamGone };

class MumbleSession {
 public:
  MumbleSession(MumbleTask& task, ReconnectBackoff& backoff) : task_(task), backoff_(backoff) {}

  SessionEnd serve(MumbleLink& link) {
    // The first ping goes out at once; ticks missed while busy are not made up.
    auto next_ping = std::chrono::steady_clock::now();
    while (true) {
      if (task_.shutdown.stop_requested()) return SessionEnd::Shutdown;
      // Replies are written between reads, so one queued during a read waits for that slice to
      // end.
      write_queued(link);
      if (auto now = std::chrono::steady_clock::now(); now >= next_ping) {
        // A failed ping does not end the session by itself; if the link was closed, the read below
        // reports it and the session ends as Dropped.
        if (auto written = link.write(
                mumble_encode_frame(MumbleType::Ping,
                                    mumble_encode_ping(std::chrono::system_clock::now())),
                task_.settings.write_timeout);
            !written) {
          logger().warn("Mumble: ping write error: " + written.error().text());
        }
        // Counted from the actual sending: with a 10 s period, a ping due at 20 s but sent at 34 s
        // is followed by one at 44 s.
        next_ping = now + task_.settings.ping_period;
      }
      auto read = link.read(task_.settings.poll_slice);
      if (!read) {
        if (read.error().in_payload) {
          logger().warn("Mumble: payload read error: " + read.error().text);
        } else {
          logger().warn("Mumble: read error: " + read.error().text + ", backing off " +
                        backoff_.text());
        }
        return SessionEnd::Dropped;
      }
      if (auto end = handle(*read)) return *end;
    }
  }

 private:
  void write_queued(MumbleLink& link) {
    while (auto next = task_.outgoing->try_recv()) {
      auto written = link.write(next->bytes, task_.settings.write_timeout);
      // The sender learns the outcome here; a reply whose write failed is not queued again.
      next->done->set_value(written ? AdapterResult{} : std::unexpected(written.error()));
    }
  }

  std::optional<SessionEnd> handle(MumbleRead& read) {
    switch (read.kind) {
      case MumbleRead::Kind::Nothing:
        return std::nullopt;
      case MumbleRead::Kind::Oversized:
        backoff_.reset();
        logger().warn("Mumble: oversized packet (" + std::to_string(read.length) +
                      " bytes), skipping");
        return std::nullopt;
      case MumbleRead::Kind::Frame:
        break;
    }
    // A frame of any type proves the connection works. A successful login alone does not reset the
    // delay, so a server that accepts and then drops the link keeps lengthening it.
    backoff_.reset();
    if (read.type != static_cast<std::uint16_t>(MumbleType::TextMessage)) return std::nullopt;
    auto message = mumble_to_channel_message(mumble_decode_text_message(read.payload),
                                             task_.channel, std::chrono::system_clock::now());
    if (!message) return std::nullopt;
    // The wait for room in the stream has no time limit, and pings and replies stand still
    // meanwhile.
    auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
    // A stop is left to the check at the top of serve, which reports it as Shutdown.
    if (queued || queued.error() == base::WaitError::stopped) return std::nullopt;
    return SessionEnd::StreamGone;
  }

  MumbleTask& task_;
  ReconnectBackoff& backoff_;
};

// Wipes a buffer that held the password when it goes.
struct WipedText {
  std::string text;
  ~WipedText() {
    // Growing to the capacity does not reallocate and brings the unused tail into the wipe: a text
    // of 40 characters with capacity 64 has all 64 bytes overwritten.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
  }
};

// Ends the task: nothing more is received, and the replies still queued learn that they were
// not written.
void close_queues(MumbleTask& task) {
  // Closed before draining, so that no reply can slip in behind the loop and stay unanswered.
  task.outgoing->close();
  task.messages->close();
  while (auto left = task.outgoing->try_recv()) {
    left->done->set_value(std::unexpected(ChannelError::closed("Mumble adapter stopped")));
  }
}

}  // namespace

// Success means the bytes were written; the server's verdict on the credentials is not read here.
ChannelResult<void> mumble_login(MumbleLink& link, const MumbleTask& task) {
  if (auto connected = link.connect(task.host, task.port, task.settings.connect_timeout,
                                    task.settings.tls_ca_file);
      !connected) {
    return connected;
  }
  WipedText block{mumble_encode_frame(MumbleType::Version, mumble_encode_version())};
  WipedText authenticate{mumble_encode_authenticate(task.username, task.password.view())};
  block.text += mumble_encode_frame(MumbleType::Authenticate, authenticate.text);
  return link.write(block.text, task.settings.write_timeout);
}

void run_mumble_session(MumbleTask task, std::unique_ptr<MumbleLink> link) {
  ReconnectBackoff backoff(task.settings.backoff_unit);
  MumbleSession session(task, backoff);
  while (true) {
    SessionEnd end = session.serve(*link);
    if (end == SessionEnd::StreamGone) {
      close_queues(task);
      return;
    }
    if (end == SessionEnd::Shutdown) {
      logger().info("Mumble adapter shutting down");
      break;
    }
    link->close();
    // The connection is gone: wait, then log in again, waiting longer after each failure.
    bool connected = false;
    // The wait gives false on a stop, so leaving this loop unconnected means shutdown. Replies
    // queued meanwhile stay in the queue for the next connection.
    while (!connected && backoff.wait(task.shutdown)) {
      link = std::make_unique<MumbleLink>();
      auto logged_in = mumble_login(*link, task);
      connected = logged_in.has_value();
      if (connected) {
        logger().info("Mumble adapter reconnected as " + task.username);
      } else {
        logger().warn("Mumble: reconnect failed: " + logged_in.error().text() + ", backing off " +
                      backoff.text());
      }
    }
    if (!connected) {
      logger().info("Mumble adapter shutting down");
      break;
    }
  }
  logger().info("Mumble polling loop stopped");
  close_queues(task);
}

}  // namespace velmiros::channels
