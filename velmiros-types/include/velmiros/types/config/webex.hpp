// The `channels.webex` section: one Webex bot whose messages arrive over a WebSocket.
// Credentials are named by the environment variable that holds them, never held here.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct WebexConfig {
  std::string bot_token_env = "WEBEX_BOT_TOKEN";
  ConvertedTextList allowed_rooms;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const WebexConfig&) const = default;
};
VELMIROS_RECORD(WebexConfig, bot_token_env, allowed_rooms, default_agent, overrides)
VELMIROS_RECORD_CODEC(WebexConfig)

std::expected<WebexConfig, ReadError> read_webex_config(const Value& value);

}  // namespace velmiros::types
