// The `channels.reddit` section: a bot account signing in to Reddit's OAuth2 API as a script app
// and monitoring subreddits. The client secret and the password are named by environment variables.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct RedditConfig {
  std::string client_id;
  std::string client_secret_env = "REDDIT_CLIENT_SECRET";
  std::string username;
  std::string password_env = "REDDIT_PASSWORD";
  // Subreddit names.
  ConvertedTextList subreddits;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const RedditConfig&) const = default;
};
VELMIROS_RECORD(RedditConfig, client_id, client_secret_env, username, password_env, subreddits,
                default_agent, overrides)
VELMIROS_RECORD_CODEC(RedditConfig)

RedditConfig default_reddit_config();
std::expected<RedditConfig, ReadError> read_reddit_config(const Value& value);

}  // namespace velmiros::types
