// Reading of `channels.zulip`.
#include "velmiros/types/config/zulip.hpp"

namespace velmiros::types {

// Builds a ZulipConfig from a parsed value under the configuration reading rules, or returns a
// ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(ZulipConfig)

std::expected<ZulipConfig, ReadError> read_zulip_config(const Value& value) {
  return read_value<ZulipConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
