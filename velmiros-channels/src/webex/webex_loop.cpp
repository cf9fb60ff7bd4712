// The Webex event loop: one WebSocket at a time, each post activity's message fetched by id and
// queued for the bridge; the socket reopened with a growing wait.
#include "webex/webex_loop.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/bearer_socket_loop.hpp"

namespace velmiros::channels {
namespace {

// Runs the receive side of the Webex adapter on its own thread. run_webex_loop hands the
// connection work to the shared bearer socket loop and supplies handle_frame, which filters each
// frame, fetches the full message and queues it, then answers with an outcome that tells the loop
// to go on or end. The task is owned by this thread, and its stream is closed once the loop
// returns.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::webex");
  return log;
}

FrameOutcome handle_frame(WebexLoopTask& task, std::string_view frame) {
  auto post = webex_post_of(frame, task.bot_id, task.allowed_rooms);
  if (!post) return FrameOutcome::Continue;
  auto response = http_json(
      "GET", task.settings.api_base + "/messages/" + encode_path_segment(post->message_id), "",
      task.settings.request_timeout, {{"Authorization", "Bearer " + task.token.view()}},
      task.shutdown);
  // Checked before the error is logged, so that a fetch cut short by a stop ends the loop quietly
  // and is not reported as a failure.
  if (!response && task.shutdown.stop_requested()) return FrameOutcome::Shutdown;
  if (!response) {
    logger().warn("Webex: message fetch error: " +
                  http_error_text(response.error(), task.token.view()));
    return FrameOutcome::Continue;
  }
  if (response->status < 200 || response->status > 299) {
    logger().warn("Webex: failed to fetch message " + post->message_id);
    return FrameOutcome::Continue;
  }
  auto message =
      webex_to_channel_message(base::parse_json_or_discarded(response->body), *post, task.bot_id);
  if (!message) return FrameOutcome::Continue;
  // Waits for room when the stream is full, which holds back the reading of further frames; a stop
  // request ends the wait.
  auto queued = task.messages->send(std::move(*message), base::kWaitForever, task.shutdown);
  if (queued) return FrameOutcome::Continue;
  if (queued.error() == base::WaitError::stopped) return FrameOutcome::Shutdown;
  return FrameOutcome::StreamGone;
}

}  // namespace

void run_webex_loop(WebexLoopTask task) {
  BearerSocketLoop loop;
  loop.log = &logger();
  loop.platform = "Webex";
  loop.connected_text = "Webex Mercury WebSocket connected";
  loop.url = task.settings.events_url;
  loop.token = task.token.view();
  loop.connect_timeout = task.settings.request_timeout;
  loop.backoff_unit = task.settings.backoff_unit;
  loop.extra_trusted_pem = task.settings.extra_trusted_pem;
  loop.shutdown = task.shutdown;
  // The callback borrows the task, and its fetches read the token from it, so the token is wiped
  // only after this call has returned.
  run_bearer_socket_loop(loop, [&](std::string_view frame) { return handle_frame(task, frame); });
  task.messages->close();
  task.token.wipe();
}

}  // namespace velmiros::channels
