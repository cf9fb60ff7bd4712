// Reading of the Feishu channel section.
#include "velmiros/types/config/feishu.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(FeishuConfig)

std::expected<FeishuConfig, ReadError> read_feishu_config(const Value& value) {
  return read_value<FeishuConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
