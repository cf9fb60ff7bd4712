// The `channels.twitch` section: Twitch chat under a nickname, joining a list of channels; the
// OAuth token is named by an environment variable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct TwitchConfig {
  std::string oauth_token_env = "TWITCH_OAUTH_TOKEN";
  ConvertedTextList channels;
  std::string nick = "marlquin";
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const TwitchConfig&) const = default;
};
VELMIROS_RECORD(TwitchConfig, oauth_token_env, channels, nick, default_agent, overrides)
VELMIROS_RECORD_CODEC(TwitchConfig)

TwitchConfig default_twitch_config();
std::expected<TwitchConfig, ReadError> read_twitch_config(const Value& value);

}  // namespace velmiros::types
