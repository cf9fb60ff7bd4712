// The Gitter adapter's receive task over the room's message stream.
#pragma once

#include <stop_token>
#include <string>

#include "velmiros/channels/gitter/gitter_adapter.hpp"

namespace velmiros::channels {

struct GitterStreamTask {
  std::string room_id;
  extensions::SecretText token;
  std::string own_username;
  GitterSettings settings;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

// Keeps the stream open until a stop or until the bridge closes the stream; closes it then.
void run_gitter_stream(GitterStreamTask task);

}  // namespace velmiros::channels
