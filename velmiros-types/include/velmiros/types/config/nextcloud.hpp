// The `channels.nextcloud` section: one bot user on a Nextcloud server answering Talk rooms.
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

struct NextcloudConfig {
  std::string server_url;
  std::string token_env = "NEXTCLOUD_TOKEN";
  // Tokens of the Talk rooms the channel is limited to.
  ConvertedTextList allowed_rooms;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const NextcloudConfig&) const = default;
};
VELMIROS_RECORD(NextcloudConfig, server_url, token_env, allowed_rooms, default_agent, overrides)
VELMIROS_RECORD_CODEC(NextcloudConfig)

std::expected<NextcloudConfig, ReadError> read_nextcloud_config(const Value& value);

}  // namespace velmiros::types
