// The `channels.keybase` section: one bot account reading and answering Keybase chats.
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

struct KeybaseConfig {
  std::string username;
  std::string paperkey_env = "KEYBASE_PAPERKEY";
  ConvertedTextList allowed_teams;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const KeybaseConfig&) const = default;
};
VELMIROS_RECORD(KeybaseConfig, username, paperkey_env, allowed_teams, default_agent, overrides)
VELMIROS_RECORD_CODEC(KeybaseConfig)

std::expected<KeybaseConfig, ReadError> read_keybase_config(const Value& value);

}  // namespace velmiros::types
