// Reading of the Nostr channel section.
#include "velmiros/types/config/nostr.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(NostrConfig)

std::expected<NostrConfig, ReadError> read_nostr_config(const Value& value) {
  return read_value<NostrConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
