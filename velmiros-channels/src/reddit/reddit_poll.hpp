// The Reddit adapter's receive task: the comment listings of the watched subreddits.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "reddit/reddit_token.hpp"

namespace velmiros::channels {

struct RedditPollTask {
  std::shared_ptr<const RedditCredentials> credentials;
  std::vector<std::string> subreddits;
  std::string bot_username;
  RedditSettings settings;
  std::stop_token shutdown;
  std::shared_ptr<RedditTokenCache> token_cache;
  std::shared_ptr<RedditSeenComments> seen;
  SharedMessageStream messages;
};

// Polls until a stop or until the bridge closes the stream; closes it then.
void run_reddit_poll(RedditPollTask task);

}  // namespace velmiros::channels
