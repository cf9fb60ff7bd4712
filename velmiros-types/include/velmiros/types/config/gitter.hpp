// The `channels.gitter` section: one Gitter room. The access token is named by an environment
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

struct GitterConfig {
  std::string token_env = "GITTER_TOKEN";
  std::string room_id;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const GitterConfig&) const = default;
};
VELMIROS_RECORD(GitterConfig, token_env, room_id, default_agent, overrides)
VELMIROS_RECORD_CODEC(GitterConfig)

std::expected<GitterConfig, ReadError> read_gitter_config(const Value& value);

}  // namespace velmiros::types
