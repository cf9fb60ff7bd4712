// The `channels.line` section: one LINE Messaging API channel whose events reach a local webhook.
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

struct LineConfig {
  std::string channel_secret_env = "LINE_CHANNEL_SECRET";
  std::string access_token_env = "LINE_CHANNEL_ACCESS_TOKEN";
  std::uint16_t webhook_port = 8450;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const LineConfig&) const = default;
};
VELMIROS_RECORD(LineConfig, channel_secret_env, access_token_env, webhook_port, default_agent,
                overrides)
VELMIROS_RECORD_CODEC(LineConfig)

std::expected<LineConfig, ReadError> read_line_config(const Value& value);

}  // namespace velmiros::types
