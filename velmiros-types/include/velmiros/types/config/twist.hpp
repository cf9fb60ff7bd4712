// The `channels.twist` section: a Twist workspace reached with an API token named by an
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

struct TwistConfig {
  std::string token_env = "TWIST_TOKEN";
  // Text only: a bare integer is refused.
  std::string workspace_id;
  ConvertedTextList allowed_channels;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const TwistConfig&) const = default;
};
VELMIROS_RECORD(TwistConfig, token_env, workspace_id, allowed_channels, default_agent, overrides)
VELMIROS_RECORD_CODEC(TwistConfig)

std::expected<TwistConfig, ReadError> read_twist_config(const Value& value);

}  // namespace velmiros::types
