// The `channels.mastodon` section: a Mastodon account. The access token is named by an environment
// variable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct MastodonConfig {
  std::string instance_url;
  std::string access_token_env = "MASTODON_ACCESS_TOKEN";
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const MastodonConfig&) const = default;
};
VELMIROS_RECORD(MastodonConfig, instance_url, access_token_env, default_agent, overrides)
VELMIROS_RECORD_CODEC(MastodonConfig)

std::expected<MastodonConfig, ReadError> read_mastodon_config(const Value& value);

}  // namespace velmiros::types
