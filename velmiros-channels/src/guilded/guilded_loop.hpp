// The Guilded adapter's receive task over the bot WebSocket.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/channels/guilded/guilded_adapter.hpp"

namespace velmiros::channels {

struct GuildedLoopTask {
  extensions::SecretText token;
  std::vector<std::string> server_ids;
  std::string bot_id;
  GuildedSettings settings;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

// Keeps the socket open until a stop or until the bridge closes the stream; closes it then.
void run_guilded_loop(GuildedLoopTask task);

}  // namespace velmiros::channels
