// Reading of `[default_model]`.
#include "velmiros/types/config/default_model.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(DefaultModelConfig)

DefaultModelConfig default_default_model_config() {
  // The defaults are those the record type gives its own members, so a changed default belongs in
  // the type, not here.
  return {};
}

std::expected<DefaultModelConfig, ReadError> read_default_model_config(const Value& value) {
  return read_value<DefaultModelConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
