// Reading of the DingTalk channel section.
#include "velmiros/types/config/ding_talk.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(DingTalkConfig)

std::expected<DingTalkConfig, ReadError> read_ding_talk_config(const Value& value) {
  return read_value<DingTalkConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
