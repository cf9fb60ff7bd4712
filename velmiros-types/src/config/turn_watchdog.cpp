// Reading of the turn watchdog section.
#include "velmiros/types/config/turn_watchdog.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(TurnWatchdogSettings)

std::expected<TurnWatchdogSettings, ReadError> read_turn_watchdog_settings(const Value& value) {
  return read_value<TurnWatchdogSettings>(value, kConfigReading);
}

}  // namespace velmiros::types
