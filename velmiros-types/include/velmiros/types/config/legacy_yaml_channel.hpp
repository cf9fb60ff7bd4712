// One channel file of an imported agent runtime: a YAML mapping whose keys name the channel's
// type, the variables that hold its credentials, its webhook port, its allowed users and its
// default agent. The import turns the record into a channel section of config.toml.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct LegacyYamlChannelConfig {
  std::string type;
  std::optional<std::string> bot_token_env;
  std::optional<std::string> app_token_env;
  std::optional<std::string> phone_number_id_env;
  std::optional<std::string> access_token_env;
  std::optional<std::string> verify_token_env;
  std::optional<std::uint16_t> webhook_port;
  std::vector<std::string> allowed_users;
  std::optional<std::string> default_agent;

  bool operator==(const LegacyYamlChannelConfig&) const = default;
};
VELMIROS_RECORD(LegacyYamlChannelConfig, type, bot_token_env, app_token_env, phone_number_id_env,
                access_token_env, verify_token_env, webhook_port, allowed_users, default_agent)
VELMIROS_RECORD_CODEC(LegacyYamlChannelConfig)

// Parses the YAML text of one channel file and reads its mapping. Keys are matched exactly;
// unknown keys are skipped; a key given twice fails. Scalars are taken as their text for the
// text keys; `webhook_port` takes an integer; a YAML null leaves an optional key unset. Errors,
// YAML syntax errors included, carry the key and the place (line and column) in the text.
std::expected<LegacyYamlChannelConfig, ReadError> read_legacy_yaml_channel_config(
    std::string_view text);

}  // namespace velmiros::types
