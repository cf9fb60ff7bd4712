// MQTT on the daemon's path: a configured `channels.mqtt` section starts its adapter with the
// API, a message published on a real mosquitto reaches the agent and its reply is published on
// the reply topic; a section that names no broker is skipped with its reason.
#include <gtest/gtest.h>

#include "booted_api.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/mosquitto_server.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/config/mqtt.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;

class ChannelMqttTest : public testing::BootedApiTest {
 protected:
  void TearDown() override {
    if (state_ && state_->channels) state_->channels->stop();
    testing::BootedApiTest::TearDown();
  }
};

TEST_F(ChannelMqttTest, APublishedMessageReachesTheAgentAndTheReplyIsPublished) {
  if (!test_support::MosquittoServer::available()) {
    GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed (scripts/setup installs them)";
  }
  test_support::MosquittoServer broker;
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::MqttConfig section;
    section.broker_url = broker.url();
    section.subscribe_topic = "velmir/in";
    section.publish_topic = "velmir/out";
    section.default_agent = "scribe";
    // The default group policy answers mentions only: a message on the bot's own topic counts
    // as one.
    config.channels.mqtt = section;
  });
  ASSERT_TRUE(broker.wait_in_log("Sending SUBACK to marlquin-"));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"mqtt"}));
  auto reply = broker.subscribe("velmir/out", 1);
  ASSERT_TRUE(broker.publish("velmir/in", "hi agent"));
  EXPECT_EQ(reply.received(), "hello from the agent\n");
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

// A present section is always built: without a broker address the adapter starts and keeps
// trying to connect, as it does when its broker is away.
TEST_F(ChannelMqttTest, ASectionWithoutABrokerIsBuiltAllTheSame) {
  base::LogCapture logs;
  boot([&](types::KernelConfig& config) { config.channels.mqtt = types::MqttConfig{}; });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (running_channels().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"mqtt"}));
  EXPECT_FALSE(logs.contains(base::LogLevel::warn, "configured but no adapter for this platform"));
}

}  // namespace
}  // namespace velmiros::api
