// The `pairing` section: whether devices may pair with the system, how many, how long a
// pairing token stays valid, and how paired devices get push notifications.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct PairingConfig {
  bool enabled = false;
  std::uint64_t max_devices = 10;  // usize
  std::uint64_t token_expiry_secs = 300;
  // "none" sends no push notifications; other names are interpreted by the sender.
  std::string push_provider = "none";
  std::optional<std::string> ntfy_url;
  std::optional<std::string> ntfy_topic;

  bool operator==(const PairingConfig&) const = default;
};
VELMIROS_RECORD(PairingConfig, enabled, max_devices, token_expiry_secs, push_provider, ntfy_url,
                ntfy_topic)
inline RecordRules velmiros_record_rules(const PairingConfig*) {
  return {.usize_fields = {"max_devices"}};
}
VELMIROS_RECORD_CODEC(PairingConfig)

std::expected<PairingConfig, ReadError> read_pairing_config(const Value& value);

}  // namespace velmiros::types
