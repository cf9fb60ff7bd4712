// The `channels.revolt` section: one Revolt bot talking to a Revolt API server.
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

struct RevoltConfig {
  std::string bot_token_env = "REVOLT_BOT_TOKEN";
  // Kept as written: not parsed or normalised.
  std::string api_url = "https://api.revolt.chat";
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const RevoltConfig&) const = default;
};
VELMIROS_RECORD(RevoltConfig, bot_token_env, api_url, default_agent, overrides)
VELMIROS_RECORD_CODEC(RevoltConfig)

std::expected<RevoltConfig, ReadError> read_revolt_config(const Value& value);

}  // namespace velmiros::types
