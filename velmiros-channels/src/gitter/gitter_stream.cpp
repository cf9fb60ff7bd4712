// The Gitter stream loop: one long GET per connection, its body cut into lines, each message of
// another user queued for the bridge; the connection reopened with a growing pause.
#include "gitter/gitter_stream.hpp"

#include <algorithm>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/irc/irc_codec.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::gitter");
  return log;
}

// Pauses after a failed attempt grow to 120 units, after a stream that ended to 60.
constexpr std::int64_t kMaxFailedUnits = 120;
constexpr std::int64_t kMaxEndedUnits = 60;

// How one connection's body ended.
enum class BodyEnd { Ended, Failed, Shutdown, StreamGone };

ChannelMessage to_channel_message(GitterLine line, const std::string& room_id,
                                  const std::string& own_username) {
  ChannelMessage message;
  message.channel = ChannelType::custom_named("gitter");
  message.platform_message_id = std::move(line.id);
  message.sender = ChannelUser{line.username, std::move(line.display_name), std::nullopt};
  bool mentioned = mentions_nick(line.text, "@" + own_username);
  message.content = !line.text.empty() && line.text.front() == '/'
                        ? ChannelContent{parse_slash_command(line.text)}
                        : ChannelContent::text(std::move(line.text));
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = true;
  message.metadata["room_id"] = room_id;
  // A room's texts reach an agent by the group policy; "@name" of the bot counts as a mention.
  if (mentioned) message.metadata[std::string(kMetaWasMentioned)] = true;
  message.metadata[std::string(kMetaSenderUserId)] = std::move(line.username);
  return message;
}

class GitterStream {
 public:
  explicit GitterStream(GitterStreamTask& task) : task_(task) {}

  void run() {
    std::int64_t units = 1;
    while (!task_.shutdown.stop_requested()) {
      auto end = connect_and_read(units);
      if (end == BodyEnd::StreamGone) return;
      if (end == BodyEnd::Shutdown) {
        logger().info("Gitter adapter shutting down");
        return;
      }
      if (task_.shutdown.stop_requested()) break;
      bool failed = end == BodyEnd::Failed;
      pause_unless_stopped(task_.settings.backoff_unit * units, task_.shutdown);
      units = std::min(units * 2, failed ? kMaxFailedUnits : kMaxEndedUnits);
    }
    logger().info("Gitter streaming loop stopped");
  }

 private:
  // One connection; `units` is reset to 1 once it is open. Failed means it never opened.
  BodyEnd connect_and_read(std::int64_t& units) {
    base::HttpRequest request;
    request.url = task_.settings.stream_base + "/v1/rooms/" + encode_path_segment(task_.room_id) +
                  "/chatMessages";
    request.headers = {{"Authorization", "Bearer " + task_.token.view()},
                       {"Accept", "application/json"}};
    request.timeout = std::chrono::milliseconds(0);  // the body stays open
    request.connect_timeout = task_.settings.request_timeout;
    request.stop = task_.shutdown;
    request.on_body_for_success_only = true;
    request.max_body_bytes = 0;  // each line is bounded instead
    bool opened = false;
    std::optional<BodyEnd> ended;
    pending_.clear();
    // The stream is open once a 2xx head has come, whether or not any body follows soon.
    request.on_head = [&](int status, const std::vector<base::HttpHeader>&) {
      if (status < 200 || status > 299) return;
      opened = true;
      units = 1;
      logger().info("Gitter: streaming connection established for room " + task_.room_id);
    };
    request.on_body = [&](std::string_view chunk) {
      ended = take_lines(chunk);
      return !ended;
    };
    auto response = base::http_request(std::move(request));
    if (ended == BodyEnd::StreamGone || ended == BodyEnd::Shutdown) return *ended;
    if (task_.shutdown.stop_requested()) return BodyEnd::Shutdown;
    if (!response) {
      if (ended == BodyEnd::Failed) {
        logger().warn("Gitter: stream read error: line exceeds " +
                      std::to_string(task_.settings.max_line_bytes) + " bytes");
        return BodyEnd::Ended;
      }
      if (opened) {
        logger().warn("Gitter: stream read error: " +
                      http_error_text(response.error(), task_.token.view()));
        return BodyEnd::Ended;
      }
      logger().warn("Gitter: stream connection error: " +
                    http_error_text(response.error(), task_.token.view()) + ", backing off " +
                    std::to_string(units) + "s");
      return BodyEnd::Failed;
    }
    if (response->status < 200 || response->status > 299) {
      logger().warn("Gitter: stream returned HTTP " + status_with_reason(response->status));
      return BodyEnd::Failed;
    }
    logger().info("Gitter: stream ended, reconnecting...");
    return BodyEnd::Ended;
  }

  // Appends a piece of the body and handles every whole line in it; an end when the body must
  // stop being read. Lines are cut on bytes, so a character split between pieces stays whole.
  std::optional<BodyEnd> take_lines(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t from = 0;
    for (std::size_t lf; (lf = pending_.find('\n', from)) != std::string::npos; from = lf + 1) {
      if (auto end = handle_line(std::string_view(pending_).substr(from, lf - from))) return end;
    }
    pending_.erase(0, from);
    if (pending_.size() > task_.settings.max_line_bytes) return BodyEnd::Failed;
    return std::nullopt;
  }

  std::optional<BodyEnd> handle_line(std::string_view raw) {
    std::string line = text::to_valid_utf8(raw);
    std::string_view trimmed = text::trim_white_space(line);
    if (trimmed.empty()) return std::nullopt;
    auto parsed = parse_gitter_message(trimmed);
    if (!parsed || parsed->username == task_.own_username) return std::nullopt;
    auto queued = task_.messages->send(
        to_channel_message(std::move(*parsed), task_.room_id, task_.own_username),
        base::kWaitForever, task_.shutdown);
    if (queued) return std::nullopt;
    if (queued.error() == base::WaitError::stopped) return BodyEnd::Shutdown;
    return BodyEnd::StreamGone;
  }

  GitterStreamTask& task_;
  std::string pending_;
};

}  // namespace

void run_gitter_stream(GitterStreamTask task) {
  GitterStream(task).run();
  task.messages->close();
  task.token.wipe();
}

}  // namespace velmiros::channels
