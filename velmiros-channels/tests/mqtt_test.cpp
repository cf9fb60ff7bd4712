// The MQTT adapter: broker addresses, payloads and reply texts as tables, the send errors, and
// the adapter against a real mosquitto on loopback, with mosquitto's own command-line clients as
// the other side (messages in, replies out, long replies in parts, its own replies not read
// back, a login, a broker restart).
#include <gtest/gtest.h>

#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/mqtt/mqtt_adapter.hpp"
#include "velmiros/test_support/mosquitto_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::MosquittoServer;

// Puts host, port and transport, or the error, on one line for the table. The overload further
// down does the same for messages.
std::string describe(const std::expected<MqttBroker, ChannelError>& broker) {
  if (!broker) return "error: " + broker.error().message;
  return broker->host + " " + std::to_string(broker->port) + (broker->tls ? " tls" : " tcp");
}

TEST(MqttAddress, BrokerUrlsGiveHostPortAndTransportOrTheErrorText) {
  struct Case {
    std::string url;
    bool use_tls;
    std::string broker;
  } cases[] = {
      {"tcp://host", false, "host 1883 tcp"},
      {"  tcp://host:1884  ", false, "host 1884 tcp"},
      {"host:1884", false, "host 1884 tcp"},
      {"ssl://host", false, "host 8883 tls"},
      {"host", true, "host 8883 tls"},
      {"tcp://host", true, "host 1883 tcp"},
      {"mqtt://host", false, "error: Unsupported MQTT URL scheme: mqtt://host"},
      {"mqtts://host", true, "error: Unsupported MQTT URL scheme: mqtts://host"},
      {"TCP://host", false, "error: Unsupported MQTT URL scheme: TCP://host"},
      {"tcp://host:", false, "error: cannot parse integer from empty string"},
      {"tcp://host:+1883", false, "host 1883 tcp"},
      {"tcp://host:+", false, "error: cannot parse integer from empty string"},
      {"tcp://host:-1", false, "error: invalid digit found in string"},
      {"tcp://host:65536", false, "error: number too large to fit in target type"},
      {"tcp://a:b:1883", false, "a:b 1883 tcp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(mqtt_broker_address(c.url, c.use_tls)), c.broker) << c.url;
  }
}

std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "dropped";
  // Both at() and get() throw when the level is missing or is not an integer, so a delivered
  // message without it fails the test.
  const auto& qos = std::get<std::int64_t>(m->metadata.at("qos"));
  return m->platform_message_id + " " + m->sender.platform_id + " qos" + std::to_string(qos) + " " +
         content_debug_text(m->content);
}

TEST(MqttPayload, PublishedPayloadsBecomeTextOrCommandsOrAreDropped) {
  // A payload is unwrapped only if it is a JSON object whose text is a string; otherwise it is
  // kept as it came, outer spaces included. An empty text and bytes that are not UTF-8 are
  // dropped. Arguments are split at spaces, so the comma in "me," stays and the printed list shows
  // two.
  struct Case {
    std::string topic;
    std::string payload;
    std::string message;
  } cases[] = {
      {"in", "hello", "7 mqtt-user qos1 Text(hello)"},
      {"in", R"({"text":"from json"})", "7 mqtt-user qos1 Text(from json)"},
      {"in", R"({"text":5})", R"(7 mqtt-user qos1 Text({"text":5}))"},
      {"in", R"({"other":"x"})", R"(7 mqtt-user qos1 Text({"other":"x"}))"},
      {"in", R"(["text"])", R"(7 mqtt-user qos1 Text(["text"]))"},
      {"in", "  spaced  ", "7 mqtt-user qos1 Text(  spaced  )"},
      {"in", R"({"text":""})", "dropped"},
      {"in", "", "dropped"},
      {"in", "\xff\xfe", "dropped"},
      {"in", "/help me,  now", "7 mqtt-user qos1 Command { name: help, args: [me,, now] }"},
      {"in", "//x", "7 mqtt-user qos1 Command { name: x, args: [] }"},
      {"in", "/", "7 mqtt-user qos1 Command { name: , args: [] }"},
      {"in", " /x", "7 mqtt-user qos1 Text( /x)"},
      {"in/", "hello", "dropped"},
      {"In", "hello", "dropped"},
  };
  for (const auto& c : cases) {
    // The arguments 7 and 1 are the packet id, which becomes the message id, and the QoS level;
    // the last one is the subscribed topic that the message's topic must equal.
    EXPECT_EQ(describe(mqtt_to_channel_message(c.topic, c.payload, 7, 1, "in")), c.message)
        << c.topic << " " << c.payload;
  }
  // A wildcard subscription topic matches only itself, byte for byte.
  EXPECT_EQ(describe(mqtt_to_channel_message("a/b", "x", 0, 0, "a/+")), "dropped");
  auto qos0 = mqtt_to_channel_message("in", "x", 0, 0, "in");
  ASSERT_TRUE(qos0);
  EXPECT_EQ(describe(qos0), "0 mqtt-user qos0 Text(x)");
  EXPECT_EQ(std::get<std::string>(qos0->metadata.at("topic")), "in");
  EXPECT_TRUE(qos0->is_group);
  EXPECT_EQ(qos0->sender.display_name, "MQTT User");
}

TEST(MqttPayload, QosLevelsAndReplyTexts) {
  // Levels above 2 do not exist in MQTT and fall back to 1, up to 255, the largest value the type
  // can hold.
  for (auto [configured, level] : {std::pair{0, 0}, {1, 1}, {2, 2}, {3, 1}, {255, 1}}) {
    EXPECT_EQ(mqtt_qos_level(static_cast<std::uint8_t>(configured)), level) << configured;
  }
  EXPECT_EQ(mqtt_reply_text(ChannelContent::text("hi")), "hi");
  // A command is written back as it would be typed, with no trailing space when it has no
  // arguments.
  EXPECT_EQ(mqtt_reply_text(ChannelContent{ChannelContent::Command{"status", {"all"}}}),
            "/status all");
  EXPECT_EQ(mqtt_reply_text(ChannelContent{ChannelContent::Command{"help", {}}}), "/help");
  EXPECT_EQ(mqtt_reply_text(ChannelContent{ChannelContent::Image{"http://x/y.png", "c"}}),
            "(Unsupported content type)");
}

TEST(MqttAdapterTest, SendBeforeStartAfterStopAndWithABadAddressFailsWithItsText) {
  // The empty second argument leaves the client id to the adapter, and the empty fourth one sends
  // replies to the subscribed topic "in".
  MqttAdapter adapter("tcp://127.0.0.1:1", "", "in", "", {}, {}, false, 60, true, 1);
  EXPECT_EQ(adapter.name(), "mqtt");
  EXPECT_EQ(adapter.send({}, ChannelContent::text("x")).error().text(),
            "MQTT client not connected");
  MqttAdapter bad("mqtt://host", "", "in", "", {}, {}, false, 60, true, 1);
  EXPECT_EQ(bad.start().error().text(), "Unsupported MQTT URL scheme: mqtt://host");
  EXPECT_EQ(bad.send({}, ChannelContent::text("x")).error().text(), "MQTT client not connected");
  // Succeeds although no broker has answered: start() only sets the client going, and connection
  // errors go to the log later.
  ASSERT_TRUE(adapter.start());
  ASSERT_TRUE(adapter.stop());
  ASSERT_TRUE(adapter.stop());  // twice is harmless
  EXPECT_EQ(adapter.send({}, ChannelContent::text("x")).error().text(), "MQTT client not connected");
  // A start after a stop yields a stream that ends at once.
  auto again = adapter.start();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->recv(10s).error(), base::WaitError::closed);
  // The text differs from the one above because the second start made a client again, but one
  // whose channel is already closed.
  EXPECT_EQ(adapter.send({}, ChannelContent::text("x")).error().text(),
            "Failed to send publish request: channel closed");
}

TEST(MqttAdapterTest, EveryStartWithoutAClientIdMakesAFreshOne) {
  MqttAdapter adapter("tcp://127.0.0.1:1", "", "in", "", {}, {}, false, 60, true, 1);
  ASSERT_TRUE(adapter.start());
  // Copied before the second start, which replaces the id.
  std::string first = adapter.last_client_id();
  ASSERT_TRUE(adapter.start());
  // The prefix "marlquin-" has 9 characters and the generated part 36, which makes 45.
  EXPECT_EQ(first.size(), 45u) << first;
  EXPECT_TRUE(first.starts_with("marlquin-")) << first;
  EXPECT_NE(adapter.last_client_id(), first);
  MqttAdapter fixed("tcp://127.0.0.1:1", "bot-1", "in", "", {}, {}, false, 60, true, 1);
  ASSERT_TRUE(fixed.start());
  EXPECT_EQ(fixed.last_client_id(), "bot-1");
}

class MqttBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no broker is started on a machine
    // without mosquitto.
    if (!MosquittoServer::available()) {
      GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed (scripts/setup installs "
                      "them)";
    }
  }

  static MqttSettings fast() {
    MqttSettings settings;
    // Shortens the real wait; the log text keeps counting in seconds, so the first backoff still
    // reads "1s".
    settings.backoff_unit = 50ms;
    return settings;
  }
};

TEST_F(MqttBrokerTest, AMessageOnTheTopicArrivesAndTheReplyIsPublishedInParts) {
  MosquittoServer broker;
  MqttAdapter adapter(broker.url(), "", "velmir/in", "velmir/out", {}, {}, false, 60, true, 1,
                      fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // start() returns before the subscription exists, and a message published earlier than that
  // would be lost. The broker's own log is the sign that it may now publish.
  ASSERT_TRUE(broker.wait_in_log("Sending SUBACK to marlquin-"));
  // If this one got through, it would be the first message received below.
  ASSERT_TRUE(broker.publish("velmir/other", "not for us"));
  ASSERT_TRUE(broker.publish("velmir/in", R"({"text":"hello agent"})"));
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hello agent)");
  EXPECT_EQ(std::get<std::string>(message->metadata.at("topic")), "velmir/in");
  EXPECT_EQ(std::get<std::int64_t>(message->metadata.at("qos")), 1);
  // A QoS 1 delivery carries a packet id, which MQTT does not allow to be zero.
  EXPECT_NE(message->platform_message_id, "0");

  // Subscribes before the sends, as the broker does not keep ordinary messages for later
  // subscribers. It waits for 4: one short reply and three parts.
  auto subscriber = broker.subscribe("velmir/out", 4);
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("short answer")));
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(10000, 'a'))));
  // One line per PUBLISH: the short reply, then the long one in parts of 4096, 4096 and 1808.
  std::string out = subscriber.received();
  std::vector<std::size_t> sizes;
  // Each payload ends with a newline and holds none itself, so the distance between newlines is
  // the length of one PUBLISH: 12 for "short answer", and 10000 - 2 * 4096 = 1808 for the last
  // part.
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    sizes.push_back(end - at);
  }
  EXPECT_TRUE(out.starts_with("short answer\n"));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{12, 4096, 4096, 1808}));
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
}

TEST_F(MqttBrokerTest, RepliesOnTheSubscribedTopicAreNotReadBackAsMessages) {
  MosquittoServer broker;
  // With no reply topic the adapter publishes where it also listens, so the broker hands its own
  // reply back to it.
  MqttAdapter adapter(broker.url(), "", "velmir/chat", "", {}, {}, false, 60, true, 1, fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(broker.wait_in_log("Sending SUBACK to marlquin-"));
  auto subscriber = broker.subscribe("velmir/chat", 2);
  ASSERT_TRUE(adapter.send({}, ChannelContent::text("my own reply")));
  ASSERT_TRUE(broker.publish("velmir/chat", "a user's message"));
  // Proves that the reply did reach the topic; otherwise its absence from the stream would show
  // nothing.
  std::string out = subscriber.received();
  EXPECT_NE(out.find("my own reply\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a user's message\n"), std::string::npos) << out;
  // The reply was sent first, so if it were read back it would be received here in place of the
  // user's message.
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(a user's message)");
  EXPECT_EQ((*stream)->recv(300ms).error(), base::WaitError::timed_out);
}

TEST_F(MqttBrokerTest, CredentialsAreSentAndTheSubscriptionOutlivesABrokerRestart) {
  MosquittoServer broker(MosquittoServer::Login{"bot", "s3cret"});
  base::LogCapture logs;
  MqttAdapter adapter(broker.url(), "bot-client", "velmir/in", "velmir/out", "bot",
                      extensions::SecretText("s3cret"), false, 60, true, 0, fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(broker.wait_in_log("Sending SUBACK to bot-client"));
  ASSERT_TRUE(broker.publish("velmir/in", "before"));
  auto first = (*stream)->recv(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->platform_message_id, "0");  // QoS 0 subscription

  // The adapter is left running, so it has to notice the loss and reconnect by itself. The wait
  // below asks for the second SUBACK in the log, since the first is from before the restart.
  broker.end();
  broker.start();
  // The clean session lost the subscription with the connection; the adapter makes it again.
  ASSERT_TRUE(broker.wait_in_log("Sending SUBACK to bot-client", 2));
  ASSERT_TRUE(broker.publish("velmir/in", "after"));
  auto second = (*stream)->recv(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(content_debug_text(second->content), "Text(after)");
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "MQTT connection error: "));
  // The password must not turn up in any line, including those about the failed connection.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
  }
}

TEST_F(MqttBrokerTest, APacketPastTheLimitEndsTheConnectionAndTheNextOneArrives) {
  MosquittoServer broker;
  base::LogCapture logs;
  MqttAdapter adapter(broker.url(), "big-client", "velmir/in", "", {}, {}, false, 60, true, 0,
                      fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(broker.wait_in_log("Sending SUBACK to big-client"));
  // The packet is 10300 bytes of payload, 9 of topic, 2 for the topic's length and 3 of fixed
  // header: 10314, the number in the expected warning. QoS 0 adds no packet id.
  ASSERT_TRUE(broker.publish("velmir/in", std::string(10300, 'x')));
  // The adapter drops the connection and subscribes again on a new one.
  ASSERT_TRUE(broker.wait_in_log("Sending SUBACK to big-client", 2));
  ASSERT_TRUE(broker.publish("velmir/in", "small"));
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  // Receiving "small" first shows that the large message was discarded and not delivered after the
  // reconnect.
  EXPECT_EQ(content_debug_text(message->content), "Text(small)");
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "MQTT connection error: incoming packet of 10314 bytes is above the "
                            "limit of 10240"));
}

TEST_F(MqttBrokerTest, ARefusedLoginIsAConnectionErrorWithItsReason) {
  MosquittoServer broker(MosquittoServer::Login{"bot", "s3cret"});
  base::LogCapture logs;
  MqttAdapter adapter(broker.url(), "", "velmir/in", "", "bot", extensions::SecretText("wrong"),
                      false, 60, true, 1, fast());
  // A wrong password does not fail the start. The refusal is seen only in the log, so the test has
  // to poll for it.
  ASSERT_TRUE(adapter.start());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!logs.contains(base::LogLevel::warn, "MQTT connection error: connection refused") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop ends on the warning or on the deadline, and this check tells the two apart.
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "MQTT connection error: connection refused"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, ", backing off for 1s"));
}

}  // namespace
}  // namespace velmiros::channels
