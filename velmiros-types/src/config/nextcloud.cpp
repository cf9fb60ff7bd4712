// Reading of the `channels.nextcloud` section.
#include "velmiros/types/config/nextcloud.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(NextcloudConfig)

std::expected<NextcloudConfig, ReadError> read_nextcloud_config(const Value& value) {
  return read_value<NextcloudConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
