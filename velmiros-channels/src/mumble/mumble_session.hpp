// The Mumble adapter's connection steps and its receive task.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "velmiros/channels/mumble/mumble_adapter.hpp"
#include "velmiros/channels/mumble/mumble_link.hpp"

namespace velmiros::channels {

struct MumbleTask {
  std::string host;
  std::uint16_t port = 0;
  extensions::SecretText password;
  std::string username;
  std::string channel;
  MumbleSettings settings;
  std::stop_token shutdown;
  SharedMessageStream messages;
  std::shared_ptr<MumbleOutgoingQueue> outgoing;
};

// Connects over TLS and writes Version and Authenticate.
ChannelResult<void> mumble_login(MumbleLink& link, const MumbleTask& task);

// Serves the connection, reconnecting after it drops, until a stop or until the bridge closes
// the stream; then closes both queues and fails the replies still waiting.
void run_mumble_session(MumbleTask task, std::unique_ptr<MumbleLink> link);

}  // namespace velmiros::channels
