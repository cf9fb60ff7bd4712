// The `channels.linkedin` section: one organization reached through the LinkedIn messaging
// interface with an OAuth2 access token.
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

struct LinkedInConfig {
  std::string access_token_env = "LINKEDIN_ACCESS_TOKEN";
  // A text: a bare number is refused.
  std::string organization_id;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const LinkedInConfig&) const = default;
};
VELMIROS_RECORD(LinkedInConfig, access_token_env, organization_id, default_agent, overrides)
VELMIROS_RECORD_CODEC(LinkedInConfig)

std::expected<LinkedInConfig, ReadError> read_linked_in_config(const Value& value);

}  // namespace velmiros::types
