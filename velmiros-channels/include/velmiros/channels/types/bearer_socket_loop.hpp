// A platform's event WebSocket opened with a bearer token: one socket at a time, each text
// frame handed to the platform's reader, the socket reopened with a growing wait until a stop,
// until the reader says the bridge's stream is gone, or until the token cannot be sent at all.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmiros/base/log/log.hpp"

namespace velmiros::channels {

// What a reader made of one text frame.
enum class FrameOutcome { Continue, Shutdown, StreamGone };

struct BearerSocketLoop {
  const base::Logger* log = nullptr;
  // "Guilded": the start of the loop's log lines ("<platform>: reconnecting in 2s").
  std::string platform;
  std::string connected_text;
  // Logged when the server sends a close frame; none: nothing is logged.
  std::optional<std::string> close_text;
  std::string url;
  std::string_view token;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // A PEM certificate trusted beside the system's (a test's own server); empty for none.
  std::string extra_trusted_pem;
  std::stop_token shutdown;
};

void run_bearer_socket_loop(const BearerSocketLoop& loop,
                            const std::function<FrameOutcome(std::string_view)>& on_text);

}  // namespace velmiros::channels
