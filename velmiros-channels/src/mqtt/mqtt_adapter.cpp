// The MQTT adapter's start, send and stop, and the pure parts: the broker address, the QoS
// level, the payload's text, the received message and the reply's text.
#include "velmiros/channels/mqtt/mqtt_adapter.hpp"

#include <nlohmann/json.hpp>

#include "mqtt/mqtt_connection.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::mqtt");
  return log;
}

constexpr std::string_view kNotConnected = "MQTT client not connected";
constexpr std::string_view kChannelClosed = "Failed to send publish request: channel closed";
constexpr std::string_view kUnsupported = "(Unsupported content type)";

// A decimal port as an unsigned 16-bit number, with the integer reader's error texts.
ChannelResult<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty())
    return std::unexpected(ChannelError::malformed("cannot parse integer from empty string"));
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::unexpected(ChannelError::malformed("invalid digit found in string"));
  }
  for (char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535)
      return std::unexpected(ChannelError::malformed("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<MqttBroker, ChannelError> mqtt_broker_address(std::string_view broker_url,
                                                            bool use_tls) {
  std::string_view trimmed = text::trim_white_space(broker_url);
  std::string_view address;
  MqttBroker broker;
  if (trimmed.starts_with("tcp://")) {
    address = trimmed.substr(6);
  } else if (trimmed.starts_with("ssl://")) {
    address = trimmed.substr(6);
    broker.port = 8883;
    broker.tls = true;
  } else if (trimmed.find("://") != std::string_view::npos) {
    return std::unexpected(
        ChannelError::malformed("Unsupported MQTT URL scheme: " + std::string(trimmed)));
  } else {
    address = trimmed;
    if (use_tls) {
      broker.port = 8883;
      broker.tls = true;
    }
  }
  address = text::trim_white_space(address);
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    broker.host = std::string(address);
    return broker;
  }
  auto port = read_port(address.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  broker.host = std::string(address.substr(0, colon));
  broker.port = *port;
  return broker;
}

int mqtt_qos_level(std::uint8_t configured) {
  return configured == 0 || configured == 2 ? configured : 1;
}

std::optional<std::string> parse_mqtt_payload(std::string_view payload) {
  if (payload.empty() || !text::is_valid_utf8(payload)) return std::nullopt;
  auto parsed = base::parse_json_or_discarded(payload);
  if (parsed.is_object()) {
    auto it = parsed.find("text");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(payload);
}

std::optional<ChannelMessage> mqtt_to_channel_message(std::string_view topic,
                                                      std::string_view payload, int packet_id,
                                                      int qos, std::string_view subscribe_topic) {
  if (topic != subscribe_topic) return std::nullopt;
  auto text = parse_mqtt_payload(payload);
  if (!text || text->empty()) return std::nullopt;
  ChannelMessage message;
  message.channel = ChannelType::of(ChannelType::Kind::Mqtt);
  message.platform_message_id = std::to_string(packet_id);
  message.sender = ChannelUser{"mqtt-user", "MQTT User", std::nullopt};
  if (text->starts_with('/')) {
    message.content = ChannelContent{parse_slash_command(*text)};
  } else {
    message.content = ChannelContent::text(std::move(*text));
  }
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = true;
  // The topic is the bot's own: every message on it is addressed to the bot, as a mention is in
  // a shared room, so a mention-only group policy still answers it.
  message.metadata[std::string(kMetaWasMentioned)] = true;
  message.metadata["topic"] = std::string(topic);
  message.metadata["qos"] = std::int64_t{qos};
  return message;
}

std::string mqtt_reply_text(const ChannelContent& content) {
  if (const auto* text = std::get_if<ChannelContent::Text>(&content.value)) return text->text;
  if (const auto* command = std::get_if<ChannelContent::Command>(&content.value)) {
    std::string out = "/" + command->name;
    for (const auto& arg : command->args) out += " " + arg;
    return out;
  }
  return std::string(kUnsupported);
}

MqttAdapter::MqttAdapter(std::string broker_url, std::string client_id, std::string subscribe_topic,
                         std::string publish_topic, std::optional<std::string> username,
                         std::optional<extensions::SecretText> password, bool use_tls,
                         std::uint16_t keep_alive_secs, bool clean_session, std::uint8_t qos,
                         MqttSettings settings)
    : broker_url_(std::move(broker_url)),
      client_id_(std::move(client_id)),
      subscribe_topic_(std::move(subscribe_topic)),
      publish_topic_(publish_topic.empty() ? subscribe_topic_ : std::move(publish_topic)),
      username_(std::move(username)),
      password_(std::move(password)),
      use_tls_(use_tls),
      keep_alive_secs_(keep_alive_secs),
      clean_session_(clean_session),
      qos_(mqtt_qos_level(qos)),
      settings_(std::move(settings)) {}

MqttAdapter::~MqttAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

std::string MqttAdapter::last_client_id() const {
  std::shared_lock lock(publish_lock_);
  return last_client_id_;
}

ChannelResult<SharedMessageStream> MqttAdapter::start() {
  auto broker = mqtt_broker_address(broker_url_, use_tls_);
  if (!broker) return std::unexpected(broker.error());
  MqttTask task;
  task.broker = std::move(*broker);
  task.client_id =
      client_id_.empty() ? "marlquin-" + base::to_string(base::new_uuid_v4()) : client_id_;
  task.subscribe_topic = subscribe_topic_;
  task.publish_topic = publish_topic_;
  // Credentials go out only as a pair.
  if (username_ && password_) {
    task.username = *username_;
    task.password = *password_;
  }
  task.keep_alive_secs = keep_alive_secs_;
  task.clean_session = clean_session_;
  task.qos = qos_;
  task.settings = settings_;
  task.shutdown = shutdown_.get_token();
  auto client = open_mqtt_client(task);
  if (!client) return std::unexpected(client.error());
  logger().info("MQTT adapter connecting to " + broker_url_ + " (subscribe: " + subscribe_topic_ +
                ", publish: " + publish_topic_ + ")");
  task.messages = std::make_shared<MessageStream>(kMessageStreamCapacity);
  task.outgoing = std::make_shared<OutgoingQueue>(kMqttOutgoingCapacity);
  auto messages = task.messages;
  {
    std::unique_lock lock(publish_lock_);
    if (publish_tx_) publish_tx_->close();
    publish_tx_ = task.outgoing;
    last_client_id_ = task.client_id;
  }
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task), client = std::move(*client)]() mutable {
    run_mqtt_event_loop(std::move(task), std::move(client));
  });
  return messages;
}

AdapterResult MqttAdapter::send(const ChannelUser& /*user*/, ChannelContent content) {
  std::string text = mqtt_reply_text(content);
  std::shared_lock lock(publish_lock_);
  if (!publish_tx_) return std::unexpected(ChannelError::connect(std::string(kNotConnected)));
  for (auto part : split_message(text, kMqttSplitLimit)) {
    auto queued = publish_tx_->send(Outgoing{publish_topic_, std::string(part)},
                                    settings_.queue_timeout, shutdown_.get_token());
    if (!queued) {
      if (queued.error() == base::WaitError::timed_out) {
        return std::unexpected(ChannelError::timeout("Failed to send publish request: timed out"));
      }
      return std::unexpected(ChannelError::closed(std::string(kChannelClosed)));
    }
  }
  return {};
}

AdapterResult MqttAdapter::stop() {
  shutdown_.request_stop();
  std::unique_lock lock(publish_lock_);
  publish_tx_.reset();
  return {};
}

}  // namespace velmiros::channels
