// The `channels.bluesky` section: one AT Protocol account logged in with an app password.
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

struct BlueskyConfig {
  // The account's handle.
  std::string identifier;
  std::string app_password_env = "BLUESKY_APP_PASSWORD";
  // Base URL of the account's personal data server.
  std::string service_url = "https://bsky.social";
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const BlueskyConfig&) const = default;
};
VELMIROS_RECORD(BlueskyConfig, identifier, app_password_env, service_url, default_agent, overrides)
VELMIROS_RECORD_CODEC(BlueskyConfig)

std::expected<BlueskyConfig, ReadError> read_bluesky_config(const Value& value);

}  // namespace velmiros::types
