// The `channels.flock` section: one Flock bot whose events reach the channel's own webhook server.
// Credentials are named by the environment variable that holds them, never held here.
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

struct FlockConfig {
  std::string bot_token_env = "FLOCK_BOT_TOKEN";
  std::uint16_t webhook_port = 8456;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const FlockConfig&) const = default;
};
VELMIROS_RECORD(FlockConfig, bot_token_env, webhook_port, default_agent, overrides)
VELMIROS_RECORD_CODEC(FlockConfig)

std::expected<FlockConfig, ReadError> read_flock_config(const Value& value);

}  // namespace velmiros::types
