// Reading of `channels.mattermost`.
#include "velmiros/types/config/mattermost.hpp"

namespace velmiros::types {

// Builds a MattermostConfig from a document value with the record codec, handing any ReadError
// back to the caller.
VELMIROS_RECORD_CODEC_DEFINITION(MattermostConfig)

std::expected<MattermostConfig, ReadError> read_mattermost_config(const Value& value) {
  return read_value<MattermostConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
