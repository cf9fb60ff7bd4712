// The `channels.guilded` section: a Guilded bot whose token is named by an environment variable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct GuildedConfig {
  std::string bot_token_env = "GUILDED_BOT_TOKEN";
  ConvertedTextList server_ids;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const GuildedConfig&) const = default;
};
VELMIROS_RECORD(GuildedConfig, bot_token_env, server_ids, default_agent, overrides)
VELMIROS_RECORD_CODEC(GuildedConfig)

std::expected<GuildedConfig, ReadError> read_guilded_config(const Value& value);

}  // namespace velmiros::types
