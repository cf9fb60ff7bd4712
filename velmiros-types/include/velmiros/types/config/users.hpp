// `[[users]]`: the system's users, each with a role and an identity per chat channel.
// Texts are kept as written; the user-authentication component interprets the role.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct UserConfig {
  std::string name;
  std::string role = "user";
  // Channel name to the user's identifier on that channel.
  std::map<std::string, std::string> channel_bindings;
  std::optional<std::string> api_key_hash;

  bool operator==(const UserConfig&) const = default;
};
VELMIROS_RECORD(UserConfig, name, role, channel_bindings, api_key_hash)
inline RecordRules velmiros_record_rules(const UserConfig*) {
  return {.required = {"name"}};
}
VELMIROS_RECORD_CODEC(UserConfig)

// One element of `users`.
std::expected<UserConfig, ReadError> read_user_config(const Value& value);

}  // namespace velmiros::types
