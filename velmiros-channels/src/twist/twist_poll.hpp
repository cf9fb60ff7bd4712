// The Twist adapter's receive task: the polling of threads and comments.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/channels/twist/twist_adapter.hpp"

namespace velmiros::channels {

struct TwistPollTask {
  std::vector<std::string> channels;
  std::string workspace_id;
  extensions::SecretText token;
  std::string bot_user_id;
  TwistSettings settings;
  std::stop_token shutdown;
  std::shared_ptr<TwistCursors> cursors;
  SharedMessageStream messages;
};

// Polls until a stop or until the bridge closes the stream; closes it then.
void run_twist_poll(TwistPollTask task);

}  // namespace velmiros::channels
