// The `channels.mattermost` section: a Mattermost server reached with an access token named by an
// environment variable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct MattermostConfig {
  std::string server_url;
  std::string token_env = "MATTERMOST_TOKEN";
  ConvertedTextList allowed_channels;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const MattermostConfig&) const = default;
};
VELMIROS_RECORD(MattermostConfig, server_url, token_env, allowed_channels, default_agent, overrides)
VELMIROS_RECORD_CODEC(MattermostConfig)

std::expected<MattermostConfig, ReadError> read_mattermost_config(const Value& value);

}  // namespace velmiros::types
