// Reading of the MQTT channel section.
#include "velmiros/types/config/mqtt.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(MqttConfig)

std::expected<MqttConfig, ReadError> read_mqtt_config(const Value& value) {
  return read_value<MqttConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
