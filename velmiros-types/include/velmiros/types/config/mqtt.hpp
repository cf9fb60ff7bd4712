// The `channels.mqtt` section: an MQTT broker. The broker credentials are named by environment
// variables and sent only when both resolve.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct MqttConfig {
  // Host and optional port, optionally preceded by a scheme. Empty: the channel does not start;
  // a public broker would hand every message to anyone subscribed to the same topic.
  std::string broker_url;
  // Empty: the adapter makes one up.
  std::string client_id;
  std::string subscribe_topic = "marlquin/inbox";
  // Empty: replies go to `subscribe_topic`.
  std::string publish_topic;
  std::string username_env = "MQTT_USERNAME";
  std::string password_env = "MQTT_PASSWORD";
  bool use_tls = false;
  std::uint16_t keep_alive_secs = 60;
  bool clean_session = true;
  // Any value is read; the adapter takes what is neither 0 nor 2 as 1.
  std::uint8_t qos = 1;
  // The agent that receives the channel's messages when no binding applies.
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const MqttConfig&) const = default;
};
VELMIROS_RECORD(MqttConfig, broker_url, client_id, subscribe_topic, publish_topic, username_env,
                password_env, use_tls, keep_alive_secs, clean_session, qos, default_agent,
                overrides)
VELMIROS_RECORD_CODEC(MqttConfig)

std::expected<MqttConfig, ReadError> read_mqtt_config(const Value& value);

}  // namespace velmiros::types
