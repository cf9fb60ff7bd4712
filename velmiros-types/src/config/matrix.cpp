// Reading of the Matrix channel section.
#include "velmiros/types/config/matrix.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(MatrixConfig)

std::expected<MatrixConfig, ReadError> read_matrix_config(const Value& value) {
  return read_value<MatrixConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
