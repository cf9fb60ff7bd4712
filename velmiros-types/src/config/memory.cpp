// Reading of `[memory]`.
#include "velmiros/types/config/memory.hpp"

namespace velmiros::types {

// Reads a MemoryConfig from a document value under kConfigReading, and supplies a default-built
// one on request.
VELMIROS_RECORD_CODEC_DEFINITION(MemoryConfig)

MemoryConfig default_memory_config() {
  return {};
}

std::expected<MemoryConfig, ReadError> read_memory_config(const Value& value) {
  return read_value<MemoryConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
