// The MQTT receive task: libmosquitto opened at the first start, the client made for one start,
// and the event loop around it.
#include "mqtt/mqtt_connection.hpp"

#include <dlfcn.h>
#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <type_traits>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::mqtt");
  return log;
}

// libmosquitto and the TLS library it brings are opened by the first MQTT start rather than when
// the daemon starts: most daemons never talk to a broker. Its functions are called through this
// table, with the library's own signatures.
struct MosquittoLibrary {
  decltype(&mosquitto_lib_init) lib_init;
  decltype(&mosquitto_new) create;
  decltype(&mosquitto_destroy) destroy;
  decltype(&mosquitto_user_data_set) user_data_set;
  decltype(&mosquitto_username_pw_set) username_pw_set;
  decltype(&mosquitto_int_option) int_option;
  decltype(&mosquitto_tls_set) tls_set;
  decltype(&mosquitto_connect_async) connect_async;
  decltype(&mosquitto_loop) loop;
  decltype(&mosquitto_subscribe) subscribe;
  decltype(&mosquitto_publish) publish;
  decltype(&mosquitto_connect_callback_set) connect_callback_set;
  decltype(&mosquitto_message_callback_set) message_callback_set;
  decltype(&mosquitto_strerror) strerror;
  decltype(&mosquitto_connack_string) connack_string;
};

constexpr const char* kMosquittoLibrary = "libmosquitto.so.1";

struct LoadedMosquitto {
  MosquittoLibrary api{};
  std::string failure;  // empty once loaded and initialised
};

const LoadedMosquitto& loaded_mosquitto() {
  static const LoadedMosquitto loaded = [] {
    LoadedMosquitto result;
    // Kept open until the process ends: a client may live as long.
    void* library = ::dlopen(kMosquittoLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      result.failure = std::string("MQTT client library unavailable: ") +
                       (reason != nullptr ? reason : kMosquittoLibrary);
      return result;
    }
    auto found = [&](const char* name, auto& slot) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
      if (slot == nullptr && result.failure.empty()) {
        result.failure = std::string(kMosquittoLibrary) + " has no " + name;
      }
    };
    found("mosquitto_lib_init", result.api.lib_init);
    found("mosquitto_new", result.api.create);
    found("mosquitto_destroy", result.api.destroy);
    found("mosquitto_user_data_set", result.api.user_data_set);
    found("mosquitto_username_pw_set", result.api.username_pw_set);
    found("mosquitto_int_option", result.api.int_option);
    found("mosquitto_tls_set", result.api.tls_set);
    found("mosquitto_connect_async", result.api.connect_async);
    found("mosquitto_loop", result.api.loop);
    found("mosquitto_subscribe", result.api.subscribe);
    found("mosquitto_publish", result.api.publish);
    found("mosquitto_connect_callback_set", result.api.connect_callback_set);
    found("mosquitto_message_callback_set", result.api.message_callback_set);
    found("mosquitto_strerror", result.api.strerror);
    found("mosquitto_connack_string", result.api.connack_string);
    if (result.failure.empty() && result.api.lib_init() != MOSQ_ERR_SUCCESS) {
      result.failure = "MQTT client library could not be initialised";
    }
    return result;
  }();
  return loaded;
}

const MosquittoLibrary& api() {
  return loaded_mosquitto().api;
}

// What the client's callbacks report to the loop, which runs them inside its own poll.
struct LoopState {
  MqttTask* task = nullptr;
  ReconnectBackoff* backoff = nullptr;
  bool connected = false;
  std::optional<std::string> refused;
  bool stream_gone = false;
  // Replies published on the subscribed topic come back through the subscription; these are
  // their payloads, so that the agent does not answer its own replies.
  std::deque<std::string> echoes;
};

constexpr std::size_t kMaxEchoes = 2 * kMqttOutgoingCapacity;

void on_connect(mosquitto* mosq, void* data, int rc) {
  auto& state = *static_cast<LoopState*>(data);
  if (rc != 0) {
    state.refused = std::string("connection refused: ") + api().connack_string(rc);
    return;
  }
  logger().info("MQTT connected to broker");
  state.connected = true;
  state.backoff->reset();
  // A clean session starts without subscriptions, so every connection subscribes anew.
  int subscribed =
      api().subscribe(mosq, nullptr, state.task->subscribe_topic.c_str(), state.task->qos);
  if (subscribed != MOSQ_ERR_SUCCESS) {
    state.refused = std::string("subscribe failed: ") + api().strerror(subscribed);
  }
}

void on_message(mosquitto* /*mosq*/, void* data, const mosquitto_message* received) {
  auto& state = *static_cast<LoopState*>(data);
  if (state.refused) return;  // the connection is being ended; nothing more is taken from it
  state.backoff->reset();
  if (received == nullptr || received->topic == nullptr) return;
  MqttTask& task = *state.task;
  std::string_view payload(static_cast<const char*>(received->payload),
                           received->payload == nullptr ? 0 : received->payloadlen);
  // The whole PUBLISH packet counts: its fixed header, the topic with its length, the packet id
  // of QoS 1 and 2, and the payload. The client library takes any size, so a packet past the
  // limit ends the connection here, as a protocol error would.
  const std::size_t topic_bytes = std::strlen(received->topic);
  const std::size_t remaining = 2 + topic_bytes + (received->qos > 0 ? 2 : 0) + payload.size();
  std::size_t length_bytes = 1;
  for (std::size_t rest = remaining >> 7; rest != 0; rest >>= 7) ++length_bytes;
  const std::size_t packet = 1 + length_bytes + remaining;
  if (packet > kMqttMaxPacketBytes) {
    state.connected = false;
    state.refused = "incoming packet of " + std::to_string(packet) +
                    " bytes is above the limit of " + std::to_string(kMqttMaxPacketBytes);
    return;
  }
  if (received->topic == task.subscribe_topic) {
    auto echo = std::find(state.echoes.begin(), state.echoes.end(), payload);
    if (echo != state.echoes.end()) {
      state.echoes.erase(echo);
      return;
    }
  }
  auto message = mqtt_to_channel_message(received->topic, payload, received->mid, received->qos,
                                         task.subscribe_topic);
  if (!message) return;
  auto queued = task.messages->send(std::move(*message), base::kWaitForever, task.shutdown);
  if (!queued && queued.error() == base::WaitError::closed) state.stream_gone = true;
}

// Hands the queued replies to the client while connected; they wait in the queue otherwise.
void publish_queued(mosquitto* mosq, LoopState& state) {
  MqttTask& task = *state.task;
  while (state.connected) {
    auto next = task.outgoing->try_recv();
    if (!next) return;
    int rc =
        api().publish(mosq, nullptr, next->topic.c_str(), static_cast<int>(next->payload.size()),
                      next->payload.data(), task.qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      logger().warn(std::string("MQTT publish error: ") + api().strerror(rc));
      continue;
    }
    if (next->topic == task.subscribe_topic) {
      if (state.echoes.size() == kMaxEchoes) state.echoes.pop_front();
      state.echoes.push_back(std::move(next->payload));
    }
  }
}

// The client library's keep-alive must be 0 (off) or at least 5 seconds.
int keep_alive_for_library(std::uint16_t configured) {
  return configured == 0 ? 0 : std::max<int>(configured, 5);
}

}  // namespace

class MqttClient {
 public:
  explicit MqttClient(mosquitto* mosq) : mosq_(mosq) {}
  ~MqttClient() { api().destroy(mosq_); }
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;
  mosquitto* get() const { return mosq_; }

 private:
  mosquitto* mosq_;
};

ChannelResult<MqttClientHandle> open_mqtt_client(const MqttTask& task) {
  const auto& loaded = loaded_mosquitto();
  if (!loaded.failure.empty()) return std::unexpected(ChannelError::config(loaded.failure));
  mosquitto* mosq = api().create(task.client_id.c_str(), task.clean_session, nullptr);
  if (mosq == nullptr)
    return std::unexpected(ChannelError::connect("MQTT client could not be created"));
  auto client = std::make_shared<MqttClient>(mosq);
  int rc = api().int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (rc == MOSQ_ERR_SUCCESS) rc = api().int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, 100);
  if (rc == MOSQ_ERR_SUCCESS && task.username && task.password) {
    rc = api().username_pw_set(mosq, task.username->c_str(), task.password->view().c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && task.broker.tls) {
    // The broker's certificate is checked against the system's authorities (or the one given)
    // and its name against the host.
    if (task.settings.tls_ca_file.empty()) {
      rc = api().int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else {
      rc = api().tls_set(mosq, task.settings.tls_ca_file.c_str(), nullptr, nullptr, nullptr,
                         nullptr);
    }
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    return std::unexpected(
        ChannelError::config(std::string("MQTT client options refused: ") + api().strerror(rc)));
  }
  api().connect_callback_set(mosq, on_connect);
  api().message_callback_set(mosq, on_message);
  return client;
}

void run_mqtt_event_loop(MqttTask task, MqttClientHandle client) {
  using Clock = std::chrono::steady_clock;
  mosquitto* mosq = client->get();
  ReconnectBackoff backoff(task.settings.backoff_unit);
  LoopState state;
  state.task = &task;
  state.backoff = &backoff;
  api().user_data_set(mosq, &state);
  const int slice = static_cast<int>(task.settings.poll_slice.count());
  bool need_connect = true;
  Clock::time_point attempt_started;
  auto connection_error = [&](const std::string& text) {
    logger().warn("MQTT connection error: " + text + ", backing off for " + backoff.text());
    state.connected = false;
    state.refused.reset();
    need_connect = true;
    backoff.wait(task.shutdown);
  };
  while (true) {
    if (task.shutdown.stop_requested()) {
      logger().info("MQTT adapter shutting down");
      logger().info("MQTT event loop stopped");
      break;
    }
    if (need_connect) {
      int rc = api().connect_async(mosq, task.broker.host.c_str(), task.broker.port,
                                   keep_alive_for_library(task.keep_alive_secs));
      if (rc != MOSQ_ERR_SUCCESS) {
        connection_error(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                              : std::string(api().strerror(rc)));
        continue;
      }
      need_connect = false;
      attempt_started = Clock::now();
    }
    publish_queued(mosq, state);
    int rc = api().loop(mosq, slice, 1);
    if (state.stream_gone) {
      logger().info("MQTT receiver dropped, stopping");
      break;
    }
    if (state.refused) {
      connection_error(*state.refused);
    } else if (rc != MOSQ_ERR_SUCCESS) {
      connection_error(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                            : std::string(api().strerror(rc)));
    } else if (!state.connected && Clock::now() - attempt_started > task.settings.connect_timeout) {
      connection_error("timed out waiting for the broker's answer");
    }
  }
  api().user_data_set(mosq, nullptr);
  task.outgoing->close();
  task.messages->close();
}

}  // namespace velmiros::channels
