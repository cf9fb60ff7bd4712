// The Mastodon receive task. Every 5 s it opens the user stream and hands each notification
// event to the parser; once the stream cannot be opened (refused, or no answer) it polls the
// mention list instead, for the rest of its life, from the newest id it has seen.
#include "mastodon/mastodon_stream.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/form_body.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"
#include "velmiros/channels/types/saved_cursor.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::mastodon");
  return log;
}

// The longest line of the stream the task holds while waiting for its end.
constexpr std::size_t kMaxStreamLine = 1 << 20;
constexpr std::size_t kPollMaxBytes = 8 << 20;

enum class StreamEnd { Pause, Stopped };
enum class PollEnd { Done, StreamGone };
enum class OnClosedStream { DropMessage, EndTask };

class MastodonReceiver {
 public:
  explicit MastodonReceiver(MastodonStreamTask& task)
      : task_(task), backoff_(task.settings.backoff_unit), cursor_(task.settings.cursor_file) {
    if (auto saved = cursor_.load()) {
      std::string id(text::trim_ascii_blanks(*saved));
      if (!id.empty()) since_id_ = id;
    }
  }

  void run() {
    while (true) {
      if (!pause_unless_stopped(task_.settings.poll_interval, task_.shutdown)) {
        logger().info("Mastodon adapter shutting down");
        break;
      }
      if (streaming_) {
        if (read_stream() == StreamEnd::Stopped) {
          // A stop while the stream is open ends the loop as a stop during the wait does.
          logger().info("Mastodon adapter shutting down");
          break;
        }
        (void)backoff_.wait(task_.shutdown);  // a stop during the pause is seen at the wait
        continue;
      }
      if (poll() == PollEnd::StreamGone) return;
    }
    logger().info("Mastodon polling loop stopped");
  }

 private:
  StreamEnd read_stream() {
    base::HttpRequest request;
    request.url = task_.instance_url + "/api/v1/streaming/user";
    request.headers = {{"Authorization", "Bearer " + task_.access_token.view()},
                       {"Accept", "text/event-stream"}};
    request.connect_timeout = task_.settings.stream_open_timeout;
    request.timeout = task_.settings.stream_lifetime;
    request.stop = task_.shutdown;
    request.on_body_for_success_only = true;
    // The stream is read line by line; each held line is bounded below.
    request.max_body_bytes = 0;
    opened_ = false;
    line_too_long_ = false;
    request.on_head = [this](int status, const std::vector<base::HttpHeader>&) {
      if (status >= 200 && status < 300) opened();
    };
    request.on_body = [this](std::string_view chunk) {
      if (task_.shutdown.stop_requested()) return false;
      return take_chunk(chunk);
    };
    auto response = base::http_request(std::move(request));
    if (task_.shutdown.stop_requested()) return StreamEnd::Stopped;
    if (!response) {
      std::string error = http_error_text(response.error(), task_.access_token.view());
      if (!opened_) {
        logger().warn("Mastodon SSE connection failed: " + error + ", falling back to polling");
        streaming_ = false;
      } else {
        if (line_too_long_) {
          error = "a line of the stream passed " + std::to_string(kMaxStreamLine) + " bytes";
        }
        logger().warn("Mastodon SSE stream error: " + error);
      }
      return StreamEnd::Pause;
    }
    if (!http_success(response->status)) {
      logger().warn("Mastodon SSE: non-success status " + status_with_reason(response->status) +
                    ", falling back to polling");
      streaming_ = false;
      return StreamEnd::Pause;
    }
    if (!opened_) opened();
    return StreamEnd::Pause;
  }

  void opened() {
    opened_ = true;
    logger().info("Mastodon: connected to SSE stream");
    backoff_.reset();
    event_.clear();
    kept_.clear();
  }

  bool take_chunk(std::string_view chunk) {
    kept_.append(chunk);
    std::size_t start = 0;
    for (std::size_t end = kept_.find('\n'); end != std::string::npos;
         end = kept_.find('\n', start)) {
      std::string_view line(kept_.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      take_line(text::to_valid_utf8(line));
      start = end + 1;
    }
    kept_.erase(0, start);
    if (kept_.size() > kMaxStreamLine) {
      line_too_long_ = true;
      return false;
    }
    return true;
  }

  void take_line(const std::string& line) {
    if (line.size() >= 7 && line.starts_with("event: ")) {
      event_ = std::string(text::trim_ascii_blanks(std::string_view(line).substr(7)));
    } else if (line.size() >= 6 && line.starts_with("data: ")) {
      if (event_ == "notification") {
        nlohmann::json notification = base::parse_json_or_discarded(line.substr(6));
        if (!notification.is_discarded()) {
          // While streaming, a message the bridge no longer takes is dropped and reading goes on.
          (void)deliver(notification, OnClosedStream::DropMessage);
        }
      }
      event_.clear();
    }
  }

  PollEnd poll() {
    std::string url = task_.instance_url + "/api/v1/notifications?types[]=mention&limit=30";
    if (since_id_) url += "&since_id=" + form_component(*since_id_);
    auto response =
        http_json("GET", url, "", task_.settings.request_timeout,
                  {{"Authorization", "Bearer " + task_.access_token.view()}}, task_.shutdown);
    if (!response && task_.shutdown.stop_requested()) return PollEnd::Done;  // seen at the wait
    if (!response) {
      logger().warn("Mastodon: notification poll error: " +
                    http_error_text(response.error(), task_.access_token.view()));
      return PollEnd::Done;
    }
    if (!http_success(response->status)) {
      logger().warn("Mastodon: notification poll returned " + status_with_reason(response->status));
      return PollEnd::Done;
    }
    nlohmann::json list = response->body.size() <= kPollMaxBytes
                              ? base::parse_json_or_discarded(response->body)
                              : nlohmann::json();
    if (!list.is_array()) list = nlohmann::json::array();
    if (!list.empty()) {
      if (auto id = json_text(json_member(list.front(), "id"))) keep_since(*id);
    }
    for (const auto& notification : list) {
      if (deliver(notification, OnClosedStream::EndTask) == PollEnd::StreamGone) {
        return PollEnd::StreamGone;
      }
    }
    backoff_.reset();
    return PollEnd::Done;
  }

  PollEnd deliver(const nlohmann::json& notification, OnClosedStream on_closed) {
    auto message = parse_mastodon_notification(notification, task_.own_account_id);
    if (!message) return PollEnd::Done;
    // Each delivered mention moves the position, so that a fall-back to polling or a restart
    // does not hand the same mention over again.
    if (on_closed == OnClosedStream::DropMessage) {
      if (auto id = json_text(json_member(notification, "id"))) keep_since(*id);
    }
    auto meta = [&](std::string_view key) {
      const auto* text = std::get_if<std::string>(&message->metadata.at(std::string(key)));
      return text ? *text : std::string();
    };
    task_.reply_targets->remember(message->sender.platform_id,
                                  {meta("status_id"), meta("visibility"), meta("acct")});
    auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
    if (!queued && queued.error() != base::WaitError::stopped &&
        on_closed == OnClosedStream::EndTask) {
      return PollEnd::StreamGone;
    }
    return PollEnd::Done;
  }

  void keep_since(const std::string& id) {
    if (since_id_ == id) return;
    since_id_ = id;
    cursor_.save(id, logger(), "Mastodon");
  }

  MastodonStreamTask& task_;
  ReconnectBackoff backoff_;
  SavedCursor cursor_;
  bool streaming_ = true;
  bool opened_ = false;
  bool line_too_long_ = false;
  std::string event_;
  std::string kept_;
  std::optional<std::string> since_id_;
};

}  // namespace

void run_mastodon_stream(MastodonStreamTask task) {
  MastodonReceiver(task).run();
  task.messages->close();
}

}  // namespace velmiros::channels
