// The IRC adapter's receive task: connect, register, serve the connection, reconnect.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/channels/irc/irc_adapter.hpp"

namespace velmiros::channels {

struct IrcTask {
  std::string host;
  std::uint16_t port = 0;
  LinkSecurity security = LinkSecurity::Plain;
  std::string nick;
  std::optional<extensions::SecretText> password;
  std::vector<std::string> channels;
  IrcSettings settings;
  std::stop_token shutdown;
  SharedMessageStream messages;
  std::shared_ptr<ReplyLines> write_rx;
};

// Runs until a stop or until the bridge drops the stream; closes both queues when it ends.
void run_irc_connection(IrcTask task);

}  // namespace velmiros::channels
