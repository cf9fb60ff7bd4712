// Reading of the Discourse channel section.
#include "velmiros/types/config/discourse.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(DiscourseConfig)

std::expected<DiscourseConfig, ReadError> read_discourse_config(const Value& value) {
  return read_value<DiscourseConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
