// The MQTT adapter's receive task on libmosquitto: the client made for one start, the event loop
// that connects, subscribes, publishes the queued replies and turns received messages into
// channel messages, and reconnects with a growing wait.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "velmiros/channels/mqtt/mqtt_adapter.hpp"

namespace velmiros::channels {

struct MqttTask {
  MqttBroker broker;
  std::string client_id;
  std::string subscribe_topic;
  std::string publish_topic;
  std::optional<std::string> username;
  std::optional<extensions::SecretText> password;
  std::uint16_t keep_alive_secs = 60;
  bool clean_session = true;
  int qos = 1;
  MqttSettings settings;
  std::stop_token shutdown;
  SharedMessageStream messages;
  std::shared_ptr<MqttAdapter::OutgoingQueue> outgoing;
};

// One libmosquitto client with the task's options set; no traffic yet.
class MqttClient;
using MqttClientHandle = std::shared_ptr<MqttClient>;

// Opens libmosquitto (at the first call) and makes the client; an error names what failed.
ChannelResult<MqttClientHandle> open_mqtt_client(const MqttTask& task);

// Runs until a stop or until the bridge drops the stream; closes both queues when it ends.
void run_mqtt_event_loop(MqttTask task, MqttClientHandle client);

}  // namespace velmiros::channels
