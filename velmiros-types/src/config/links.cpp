// Reading of the link understanding section.
#include "velmiros/types/config/links.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(LinkConfig)

std::expected<LinkConfig, ReadError> read_link_config(const Value& value) {
  return read_value<LinkConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
