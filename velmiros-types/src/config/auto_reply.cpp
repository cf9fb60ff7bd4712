// Reading of the `auto_reply` section.
#include "velmiros/types/config/auto_reply.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(AutoReplyConfig)

std::expected<AutoReplyConfig, ReadError> read_auto_reply_config(const Value& value) {
  return read_value<AutoReplyConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
