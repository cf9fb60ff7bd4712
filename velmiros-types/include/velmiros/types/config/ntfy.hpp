// The `channels.ntfy` section: a topic on an ntfy server. The access token is optional and named
// by an environment variable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct NtfyConfig {
  std::string server_url = "https://ntfy.sh";
  std::string topic;
  std::string token_env = "NTFY_TOKEN";
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const NtfyConfig&) const = default;
};
VELMIROS_RECORD(NtfyConfig, server_url, topic, token_env, default_agent, overrides)
VELMIROS_RECORD_CODEC(NtfyConfig)

std::expected<NtfyConfig, ReadError> read_ntfy_config(const Value& value);

}  // namespace velmiros::types
