// Nostr on the daemon's path: a configured `channels.nostr` section starts its adapter with the
// API, a signed direct message handed to a relay stand-in (Node.js on the npm ws package)
// reaches the agent, and its reply comes back to the relay as a signed event for the sender.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/channels/nostr/nostr_keys.hpp"
#include "velmiros/test_support/nostr_relay.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/types/config/nostr.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;

// The same key is used on both sides: the adapter reads it through the environment, and the test
// derives from it the public key the message is addressed to and the reply must carry.
constexpr const char* kBotKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr const char* kAliceKey =
    "0000000000000000000000000000000000000000000000000000000000000003";

class ChannelNostrTest : public testing::BootedApiTest {
 protected:
  // This also runs after a skip or a failed assertion, when state_ may not be set yet, hence the
  // check. The bridge stops before the base class takes the daemon down.
  void TearDown() override {
    if (state_ && state_->channels) state_->channels->stop();
    base::process_env().remove("VELMIROS_TEST_NOSTR");
    testing::BootedApiTest::TearDown();
  }
};

TEST_F(ChannelNostrTest, ADirectMessageReachesTheAgentAndTheReplyGoesBackToTheSender) {
  auto script = test_support::test_path("nostr-relay");
  if (!std::filesystem::exists(script.parent_path() / "node_modules" / "ws")) {
    GTEST_SKIP() << "the relay's npm packages are not installed (scripts/setup installs them)";
  }
  test_support::NostrRelay relay(test_support::test_path("node"), script);
  ASSERT_TRUE(relay.running()) << relay.log();
  // The section below names this variable instead of holding the key, so it must be set before
  // boot.
  base::process_env().set("VELMIROS_TEST_NOSTR", kBotKey);
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::NostrConfig section;
    section.private_key_env = "VELMIROS_TEST_NOSTR";
    section.relays.items = {relay.url()};
    section.default_agent = "scribe";
    config.channels.nostr = section;
  });
  // One recorded subscription request means the adapter is listening, so the message below is not
  // sent too early.
  ASSERT_TRUE(relay.wait_records("reqs", 1)) << relay.log();
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"nostr"}));

  auto bot = channels::NostrKeys::from_private_key(kBotKey)->public_key();
  auto alice = channels::NostrKeys::from_private_key(kAliceKey);
  // Kind 4 is a direct message, and the "p" tag names the bot as its recipient.
  nlohmann::json event = {{"content", "hi agent"},
                          {"created_at", 1700000000},
                          {"kind", 4},
                          {"pubkey", alice->public_key()},
                          {"tags", nlohmann::json::array({nlohmann::json::array({"p", bot})})}};
  // The id is a hash over the fields above and the signature covers the id, so a field changed
  // after this point would make the event invalid.
  auto id = channels::nostr_event_id(event);
  event["id"] = channels::lower_hex(id.data(), id.size());
  event["sig"] = alice->sign(id);
  auto client = base::WebSocketClient::connect(relay.url());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->send_text(nlohmann::json::array({"EVENT", event}).dump()));

  // The first event is Alice's own message, the second the bot's reply.
  ASSERT_TRUE(relay.wait_records("events", 2)) << relay.records("events");
  std::string records = relay.records("events");
  // Records come one per line, so the text after the first newline is the reply. A third record
  // would make the parse throw.
  auto reply = nlohmann::json::parse(records.substr(records.find('\n') + 1));
  EXPECT_EQ(reply["content"], "hello from the agent");
  EXPECT_EQ(reply["pubkey"], bot);
  EXPECT_EQ(reply["tags"][0][1], alice->public_key());
  EXPECT_TRUE(channels::nostr_event_valid(reply));
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::api
