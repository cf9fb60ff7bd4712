// The Bluesky adapter's receive task: the account's notification list.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "velmiros/channels/bluesky/bluesky_adapter.hpp"

namespace velmiros::channels {

struct BlueskyPollTask {
  std::string service_url;
  std::string identifier;
  extensions::SecretText app_password;
  std::string own_did;
  BlueskySettings settings;
  std::stop_token shutdown;
  std::shared_ptr<BlueskySessionStore> session;
  SharedMessageStream messages;
};

// Polls until a stop or until the bridge closes the stream; closes it then.
void run_bluesky_poll(BlueskyPollTask task);

// The createSession request's body.
std::string bluesky_login_body(const std::string& identifier, const std::string& password);

}  // namespace velmiros::channels
