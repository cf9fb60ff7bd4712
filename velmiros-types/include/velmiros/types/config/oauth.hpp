// The `oauth` section: the client identifiers of the system's OAuth applications. Client
// secrets have no place here; an identifier the file does not give stays unset.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct OAuthConfig {
  std::optional<std::string> google_client_id;
  std::optional<std::string> github_client_id;
  std::optional<std::string> microsoft_client_id;
  std::optional<std::string> slack_client_id;

  bool operator==(const OAuthConfig&) const = default;
};
VELMIROS_RECORD(OAuthConfig, google_client_id, github_client_id, microsoft_client_id,
                slack_client_id)
VELMIROS_RECORD_CODEC(OAuthConfig)

std::expected<OAuthConfig, ReadError> read_o_auth_config(const Value& value);

}  // namespace velmiros::types
