// The Webex adapter's receive task over the event WebSocket.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/channels/webex/webex_adapter.hpp"

namespace velmiros::channels {

struct WebexLoopTask {
  extensions::SecretText token;
  std::string bot_id;
  std::vector<std::string> allowed_rooms;
  WebexSettings settings;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

// Keeps the event socket open until a stop or until the bridge closes the stream; closes it then.
void run_webex_loop(WebexLoopTask task);

}  // namespace velmiros::channels
