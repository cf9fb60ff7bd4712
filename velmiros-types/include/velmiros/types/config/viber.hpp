// The `channels.viber` section: a Viber bot. The authentication token is named by an environment
// variable.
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

struct ViberConfig {
  std::string auth_token_env = "VIBER_AUTH_TOKEN";
  // Public URL registered with the platform as the bot's webhook.
  std::string webhook_url;
  // Local port of the listener, path "/viber/webhook".
  std::uint16_t webhook_port = 8451;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const ViberConfig&) const = default;
};
VELMIROS_RECORD(ViberConfig, auth_token_env, webhook_url, webhook_port, default_agent, overrides)
VELMIROS_RECORD_CODEC(ViberConfig)

std::expected<ViberConfig, ReadError> read_viber_config(const Value& value);

}  // namespace velmiros::types
