// Reading of the extensions section.
#include "velmiros/types/config/extensions.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(ExtensionsConfig)

std::expected<ExtensionsConfig, ReadError> read_extensions_config(const Value& value) {
  return read_value<ExtensionsConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
