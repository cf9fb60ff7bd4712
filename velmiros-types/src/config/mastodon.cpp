// Reading of the Mastodon channel section.
#include "velmiros/types/config/mastodon.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(MastodonConfig)

std::expected<MastodonConfig, ReadError> read_mastodon_config(const Value& value) {
  return read_value<MastodonConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
