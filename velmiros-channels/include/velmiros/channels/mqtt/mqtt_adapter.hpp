// The MQTT adapter: one subscription on an MQTT 3.1.1 broker. Every message published on exactly
// the subscribed topic becomes a message for the bridge; replies are published as plain UTF-8
// text on the publish topic (the subscribed one when none is set). The connection is made and
// kept in the receive task, which reconnects with a growing wait and subscribes again after
// every reconnection. The MQTT protocol is libmosquitto's, opened at the first start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_error.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

struct MqttSettings {
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // How long `send` waits for room in the outgoing queue.
  std::chrono::milliseconds queue_timeout{std::chrono::seconds(30)};
  // The longest the task goes without looking at its outgoing queue and a stop request.
  std::chrono::milliseconds poll_slice{std::chrono::milliseconds(50)};
  // How long a connection attempt may take before it counts as a connection error.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // An authority trusted for TLS instead of the system's (a test's own broker); empty: none.
  std::string tls_ca_file;
};

inline constexpr std::size_t kMqttOutgoingCapacity = 64;
inline constexpr std::size_t kMqttSplitLimit = 4096;
inline constexpr std::size_t kMqttMaxPacketBytes = 10240;

// Where the broker is, read from the configured address.
struct MqttBroker {
  std::string host;
  std::uint16_t port = 1883;
  bool tls = false;
};

// "tcp://host[:port]", "ssl://host[:port]" or "host[:port]" (TLS when `use_tls`); any other
// scheme or an unreadable port is refused with its error text.
std::expected<MqttBroker, ChannelError> mqtt_broker_address(std::string_view broker_url,
                                                            bool use_tls);

// The QoS level of a configured byte: 0 and 2 as they are, everything else 1.
int mqtt_qos_level(std::uint8_t configured);

// The text of a payload: the "text" string of a JSON object, else the whole payload; nothing
// for an empty payload or one that is not UTF-8.
std::optional<std::string> parse_mqtt_payload(std::string_view payload);

// A received PUBLISH as the message the bridge receives; nothing for another topic or a payload
// without text.
std::optional<ChannelMessage> mqtt_to_channel_message(std::string_view topic,
                                                      std::string_view payload, int packet_id,
                                                      int qos, std::string_view subscribe_topic);

// The text a reply is published as: a text, a command written back as "/name args", or the
// fixed text for every other content.
std::string mqtt_reply_text(const ChannelContent& content);

class MqttAdapter final : public ChannelAdapter {
 public:
  MqttAdapter(std::string broker_url, std::string client_id, std::string subscribe_topic,
              std::string publish_topic, std::optional<std::string> username,
              std::optional<extensions::SecretText> password, bool use_tls,
              std::uint16_t keep_alive_secs, bool clean_session, std::uint8_t qos,
              MqttSettings settings = {});
  ~MqttAdapter() override;

  std::string name() const override { return "mqtt"; }
  ChannelType channel_type() const override { return ChannelType::of(ChannelType::Kind::Mqtt); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

  // The client id of the last `start` (a fresh one per start when none is configured).
  std::string last_client_id() const;

  struct Outgoing {
    std::string topic;
    std::string payload;
  };
  using OutgoingQueue = base::BoundedChannel<Outgoing>;

 private:
  std::string broker_url_;
  std::string client_id_;
  std::string subscribe_topic_;
  std::string publish_topic_;
  std::optional<std::string> username_;
  std::optional<extensions::SecretText> password_;
  bool use_tls_;
  std::uint16_t keep_alive_secs_;
  bool clean_session_;
  int qos_;
  MqttSettings settings_;
  std::stop_source shutdown_;
  mutable std::shared_mutex publish_lock_;
  std::shared_ptr<OutgoingQueue> publish_tx_;
  std::string last_client_id_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
