// The Mastodon adapter's receive task: the user stream, or the notification poll once the stream
// could not be opened.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "velmiros/channels/mastodon/mastodon_adapter.hpp"

namespace velmiros::channels {

struct MastodonStreamTask {
  std::string instance_url;
  extensions::SecretText access_token;
  std::string own_account_id;
  MastodonSettings settings;
  std::stop_token shutdown;
  std::shared_ptr<MastodonReplyTargets> reply_targets;
  SharedMessageStream messages;
};

// Receives until a stop (or, while polling, until the bridge closes the stream); closes it then.
void run_mastodon_stream(MastodonStreamTask task);

}  // namespace velmiros::channels
