// The `channels.gotify` section: a Gotify server. Both tokens are named by environment variables;
// the client token is optional.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct GotifyConfig {
  // "http://" or "https://"; the message stream uses the matching WebSocket scheme.
  std::string server_url;
  std::string app_token_env = "GOTIFY_APP_TOKEN";
  std::string client_token_env = "GOTIFY_CLIENT_TOKEN";
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const GotifyConfig&) const = default;
};
VELMIROS_RECORD(GotifyConfig, server_url, app_token_env, client_token_env, default_agent, overrides)
VELMIROS_RECORD_CODEC(GotifyConfig)

std::expected<GotifyConfig, ReadError> read_gotify_config(const Value& value);

}  // namespace velmiros::types
