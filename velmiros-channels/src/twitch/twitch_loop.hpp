// The Twitch adapter's receive loop: connect over TLS, log in, join, read chat lines, answer
// the server's pings, reconnect with a growing wait.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/twitch/twitch_adapter.hpp"

namespace velmiros::channels {

const base::Logger& twitch_logger();

struct TwitchTask {
  extensions::SecretText pass_line;
  std::string nick_line;
  std::vector<std::string> join_lines;
  std::string own_nick;  // lower case
  TwitchSettings settings;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

// Runs until a stop or until the bridge drops the stream; closes the stream when it ends.
void run_twitch_loop(TwitchTask task);

}  // namespace velmiros::channels
