// The `channels.threema` section: the Threema Gateway. The API secret is named by an environment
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

struct ThreemaConfig {
  // The Gateway ID that sends and authenticates.
  std::string threema_id;
  std::string secret_env = "THREEMA_SECRET";
  // Local port of the listener for the gateway's callbacks.
  std::uint16_t webhook_port = 8454;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;
  // The gateway ID's private key (end-to-end mode), which opens the messages the gateway
  // delivers; unresolved, no incoming message can be read.
  std::string private_key_env = "THREEMA_PRIVATE_KEY";

  bool operator==(const ThreemaConfig&) const = default;
};
VELMIROS_RECORD(ThreemaConfig, threema_id, secret_env, webhook_port, default_agent, overrides,
                private_key_env)
VELMIROS_RECORD_CODEC(ThreemaConfig)

std::expected<ThreemaConfig, ReadError> read_threema_config(const Value& value);

}  // namespace velmiros::types
