// The `channels.pumble` section: events arrive on a local webhook listener; the bot token is named
// by an environment variable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct PumbleConfig {
  std::string bot_token_env = "PUMBLE_BOT_TOKEN";
  std::uint16_t webhook_port = 8455;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const PumbleConfig&) const = default;
};
VELMIROS_RECORD(PumbleConfig, bot_token_env, webhook_port, default_agent, overrides)
VELMIROS_RECORD_CODEC(PumbleConfig)

std::expected<PumbleConfig, ReadError> read_pumble_config(const Value& value);

}  // namespace velmiros::types
