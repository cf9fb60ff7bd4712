// The `channels.rocketchat` section: a bot account on a Rocket.Chat server. The access token is
// named by an environment variable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct RocketChatConfig {
  std::string server_url;
  std::string token_env = "ROCKETCHAT_TOKEN";
  // The bot account, sent with the token.
  std::string user_id;
  // Room IDs polled; empty: the channels the account has joined.
  ConvertedTextList allowed_channels;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const RocketChatConfig&) const = default;
};
VELMIROS_RECORD(RocketChatConfig, server_url, token_env, user_id, allowed_channels, default_agent,
                overrides)
VELMIROS_RECORD_CODEC(RocketChatConfig)

std::expected<RocketChatConfig, ReadError> read_rocket_chat_config(const Value& value);

}  // namespace velmiros::types
