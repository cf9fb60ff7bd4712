// The Guilded gateway loop: one WebSocket at a time, each chat message queued for the bridge;
// the socket reopened with a growing wait.
#include "guilded/guilded_loop.hpp"

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/bearer_socket_loop.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::guilded");
  return log;
}

FrameOutcome handle_frame(GuildedLoopTask& task, std::string_view text) {
  GuildedFrame frame = guilded_frame_of(text, task.bot_id, task.server_ids);
  if (frame.kind == GuildedFrame::Kind::Welcome) {
    logger().info("Guilded: received welcome event");
    return FrameOutcome::Continue;
  }
  if (!frame.message) return FrameOutcome::Continue;
  auto queued = task.messages->send(std::move(*frame.message), base::kWaitForever, task.shutdown);
  if (queued) return FrameOutcome::Continue;
  if (queued.error() == base::WaitError::stopped) return FrameOutcome::Shutdown;
  return FrameOutcome::StreamGone;
}

}  // namespace

void run_guilded_loop(GuildedLoopTask task) {
  BearerSocketLoop loop;
  loop.log = &logger();
  loop.platform = "Guilded";
  loop.connected_text = "Guilded WebSocket connected";
  loop.close_text = "Guilded WS received close frame";
  loop.url = task.settings.gateway_url;
  loop.token = task.token.view();
  loop.connect_timeout = task.settings.request_timeout;
  loop.backoff_unit = task.settings.backoff_unit;
  loop.shutdown = task.shutdown;
  run_bearer_socket_loop(loop, [&](std::string_view text) { return handle_frame(task, text); });
  task.messages->close();
  task.token.wipe();
}

}  // namespace velmiros::channels
