// The `auth` section: the dashboard login.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct AuthConfig {
  bool enabled = false;
  std::string username = "quill";
  // The Argon2id hash of the password in its standard text form; the password itself is never
  // stored. The reader keeps an empty or malformed hash as written: it is the login check that
  // must refuse every password when the hash is empty, even with `enabled` set.
  std::string password_hash;
  std::uint64_t session_ttl_hours = 168;

  bool operator==(const AuthConfig&) const = default;
};
VELMIROS_RECORD(AuthConfig, enabled, username, password_hash, session_ttl_hours)
VELMIROS_RECORD_CODEC(AuthConfig)

std::expected<AuthConfig, ReadError> read_auth_config(const Value& value);

}  // namespace velmiros::types
