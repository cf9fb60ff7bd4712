// `[[auth_profiles.<list>]]`: named lists of API-key profiles. Each profile names the variable
// that holds its key and carries a priority within its list.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct AuthProfile {
  std::string name;
  std::string api_key_env;
  std::uint32_t priority = 0;

  bool operator==(const AuthProfile&) const = default;
};
VELMIROS_RECORD(AuthProfile, name, api_key_env, priority)
inline RecordRules velmiros_record_rules(const AuthProfile*) {
  return {.required = {"name", "api_key_env"}};
}
VELMIROS_RECORD_CODEC(AuthProfile)

// The `auth_profiles` key: list name to its profiles, each list in the order written.
using AuthProfileLists = std::map<std::string, std::vector<AuthProfile>>;

// One element of a list in `auth_profiles`.
std::expected<AuthProfile, ReadError> read_auth_profile(const Value& value);

}  // namespace velmiros::types
