// Reading of `channels.dingtalk_stream`.
#include "velmiros/types/config/ding_talk_stream.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(DingTalkStreamConfig)

DingTalkStreamConfig default_ding_talk_stream_config() {
  // Nothing is set on top of the record type's own member defaults, so this equals a freshly made
  // DingTalkStreamConfig.
  return {};
}

std::expected<DingTalkStreamConfig, ReadError> read_ding_talk_stream_config(const Value& value) {
  return read_value<DingTalkStreamConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
