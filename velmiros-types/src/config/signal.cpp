// Reading of `channels.signal`.
#include "velmiros/types/config/signal.hpp"

namespace velmiros::types {

// Builds a SignalConfig from a parsed value under the configuration reading rules, or returns a
// ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(SignalConfig)

std::expected<SignalConfig, ReadError> read_signal_config(const Value& value) {
  return read_value<SignalConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
