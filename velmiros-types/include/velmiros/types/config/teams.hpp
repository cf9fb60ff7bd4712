// The `channels.teams` section: one Bot Framework bot receiving activities on a local webhook.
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

struct TeamsConfig {
  std::string app_id;
  std::string app_password_env = "TEAMS_APP_PASSWORD";
  std::uint16_t webhook_port = 3978;
  ConvertedTextList allowed_tenants;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const TeamsConfig&) const = default;
};
VELMIROS_RECORD(TeamsConfig, app_id, app_password_env, webhook_port, allowed_tenants, default_agent,
                overrides)
VELMIROS_RECORD_CODEC(TeamsConfig)

std::expected<TeamsConfig, ReadError> read_teams_config(const Value& value);

}  // namespace velmiros::types
