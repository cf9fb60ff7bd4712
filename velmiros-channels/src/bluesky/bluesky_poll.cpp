// The Bluesky poll loop: every 5 s the account's notifications (logging in again when the shared
// session is missing), each mention or reply indexed after the newest one already seen handed to
// the bridge, then the service told when notifications were last seen.
#include "bluesky/bluesky_poll.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/form_body.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/saved_cursor.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::channels {
namespace {

// Repeats one pass until it is stopped or the message stream takes no more: wait, get a token,
// fetch the list, deliver what is new, save the mark. The mark is the newest indexedAt met so far;
// it is kept in a file, so a restart goes on from there. The session is shared with the posting
// side, which may renew it between passes. Failures inside a pass are logged and lead back to the
// wait, which is also where a stop ends the loop.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::bluesky");
  return log;
}

constexpr std::int64_t kBackoffMaxUnits = 60;
constexpr long kUnauthorized = 401;

enum class PassEnd { Done, StreamGone };

// Lives for one run on the poll thread, so its mark and back-off need no lock.
class BlueskyPoll {
 public:
  explicit BlueskyPoll(BlueskyPollTask& task) : task_(task), cursor_(task.settings.cursor_file) {
    if (auto saved = cursor_.load()) {
      // Blanks around the saved mark would take part in the text comparison with indexedAt. A
      // blank file counts as no mark, and then whatever the first list holds is new.
      std::string mark(text::trim_ascii_blanks(*saved));
      if (!mark.empty()) watermark_ = mark;
    }
    saved_ = watermark_;
  }

  void run() {
    while (true) {
      // The wait opens the pass, so the first fetch comes one interval after the start, and a stop
      // cuts the wait short.
      if (!pause_unless_stopped(task_.settings.poll_interval, task_.shutdown)) {
        logger().info("Bluesky adapter shutting down");
        break;
      }
      auto token = access_token();
      if (!token) {
        raise_backoff();
        // A failed login sleeps the doubled back-off; a stop during it is seen at the wait.
        (void)pause_unless_stopped(task_.settings.backoff_unit * backoff_units_, task_.shutdown);
        continue;
      }
      if (read_notifications(*token) == PassEnd::StreamGone) return;
    }
    logger().info("Bluesky polling loop stopped");
  }

 private:
  // Doubles from 1, so the first failed login waits 2 units, then 4, 8, 16, 32 and, as 64 exceeds
  // the cap, 60.
  void raise_backoff() { backoff_units_ = std::min(backoff_units_ * 2, kBackoffMaxUnits); }

  std::vector<base::HttpHeader> bearer(const std::string& token) const {
    return {{"Authorization", "Bearer " + token}};
  }

  // A held session is used whatever its age; it is replaced here only after a 401 has cleared it.
  std::optional<std::string> access_token() {
    if (auto session = task_.session->get()) return session->access_jwt;
    auto response = http_json("POST", task_.service_url + "/xrpc/com.atproto.server.createSession",
                              bluesky_login_body(task_.identifier, task_.app_password.view()),
                              task_.settings.request_timeout, {}, task_.shutdown);
    if (!response) {
      if (task_.shutdown.stop_requested()) return std::nullopt;  // cancelled: seen at the wait
      logger().warn("Bluesky: session create error: " +
                    http_error_text(response.error(), task_.app_password.view()));
      return std::nullopt;
    }
    // Whatever the status, an answer with an access token is a session.
    nlohmann::json answer = base::parse_json_or_discarded(response->body);
    auto access = json_text(json_member(answer, "accessJwt"));
    if (!access || access->empty()) {
      logger().warn("Bluesky: failed to create session");
      return std::nullopt;
    }
    task_.session->set(BlueskySession{
        *access, json_text(json_member(answer, "refreshJwt")).value_or(""),
        json_text(json_member(answer, "did")).value_or(""), std::chrono::steady_clock::now()});
    return access;
  }

  PassEnd read_notifications(const std::string& token) {
    std::string url = task_.service_url + "/xrpc/app.bsky.notification.listNotifications?limit=25";
    if (watermark_) url += "&seenAt=" + form_component(*watermark_);
    auto response =
        http_json("GET", url, "", task_.settings.request_timeout, bearer(token), task_.shutdown);
    // A request cut off by a stop is no failure of the service, so it neither logs nor raises the
    // back-off.
    if (!response && task_.shutdown.stop_requested()) return PassEnd::Done;  // seen at the wait
    if (!response) {
      logger().warn("Bluesky: notification fetch error: " +
                    http_error_text(response.error(), token));
      raise_backoff();
      return PassEnd::Done;
    }
    if (response->status < 200 || response->status > 299) {
      logger().warn("Bluesky: notification fetch returned " + status_with_reason(response->status));
      // Clearing the shared session makes the next pass log in, and the next post as well; other
      // statuses keep it.
      if (response->status == kUnauthorized) task_.session->set(std::nullopt);
      return PassEnd::Done;
    }
    nlohmann::json answer;
    try {
      answer = base::parse_json_or_throw(response->body);
    } catch (const nlohmann::json::exception& error) {
      logger().warn(std::string("Bluesky: failed to parse notifications: ") + error.what());
      return PassEnd::Done;
    }
    const nlohmann::json* list = json_member(answer, "notifications");
    if (!list || !list->is_array()) return PassEnd::Done;
    if (deliver(*list) == PassEnd::StreamGone) return PassEnd::StreamGone;
    if (watermark_) mark_seen(token);
    // Reset only after a list was read, not after a mere login.
    backoff_units_ = 1;
    return PassEnd::Done;
  }

  // Compares with the mark from before the pass, because the mark itself rises on the way. With a
  // mark of 10 and a list of 12, 11, both are new; against the risen mark of 12, the 11 would be
  // lost.
  PassEnd deliver(const nlohmann::json& list) {
    // The service lists notifications it already listed; only those indexed after the newest
    // one handed over before this pass are new.
    const std::optional<std::string> before = watermark_;
    for (const auto& notification : list) {
      auto indexed = json_text(json_member(notification, "indexedAt"));
      if (indexed && before && *indexed <= *before) continue;
      // Compared as text, which follows time while the timestamps share one format:
      // "10:00:04.900Z" sorts before "10:00:05.000Z". The mark also moves past notifications that
      // yield no message, so they are not parsed again.
      if (indexed && (!watermark_ || *indexed > *watermark_)) watermark_ = indexed;
      auto message = parse_bluesky_notification(notification, task_.own_did);
      if (!message) continue;
      auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
      // A stopped wait says nothing about the stream, so it does not count as its end; run meets
      // the stop at its next wait.
      if (!queued && queued.error() != base::WaitError::stopped) {
        save_watermark();
        return PassEnd::StreamGone;
      }
    }
    save_watermark();
    return PassEnd::Done;
  }

  // Skips the write when the mark has not moved, so idle passes leave the file alone.
  void save_watermark() {
    if (!watermark_ || watermark_ == saved_) return;
    cursor_.save(*watermark_, logger(), "Bluesky");
    saved_ = watermark_;
  }

  void mark_seen(const std::string& token) {
    nlohmann::json body = {{"seenAt", base::format_rfc3339(std::chrono::system_clock::now(),
                                                           base::SecondsFraction::millis)}};
    // Only a courtesy to the service: its outcome changes nothing here.
    (void)http_json("POST", task_.service_url + "/xrpc/app.bsky.notification.updateSeen",
                    body.dump(), task_.settings.request_timeout, bearer(token), task_.shutdown);
  }

  // A reference to run_bluesky_poll's parameter, which must outlive this object.
  BlueskyPollTask& task_;
  SavedCursor cursor_;
  std::int64_t backoff_units_ = 1;
  std::optional<std::string> watermark_;
  std::optional<std::string> saved_;
};

}  // namespace

// Owns the task for the whole loop, and closes the stream whichever way the loop ended, so that a
// reader is not left waiting for more.
void run_bluesky_poll(BlueskyPollTask task) {
  BlueskyPoll(task).run();
  task.messages->close();
}

}  // namespace velmiros::channels
