// Mumble on the daemon's path: a configured `channels.mumble` section starts its adapter with the
// API; a text written in the root channel of a real murmurd reaches the agent and its reply
// comes back into the channel. The test's own client talks to the server over the adapter's
// link; the server's own certificate is trusted through VELMIROS_MUMBLE_CA_FILE.
#include <gtest/gtest.h>

#include "booted_api.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/channels/mumble/mumble_codec.hpp"
#include "velmiros/channels/mumble/mumble_link.hpp"
#include "velmiros/test_support/mumble_server.hpp"
#include "velmiros/types/config/mumble.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;
using channels::MumbleType;

class ChannelMumbleTest : public testing::BootedApiTest {
 protected:
  static constexpr const char* kVariables[] = {"VELMIROS_MUMBLE_CA_FILE", "VELMIROS_TEST_MUMBLE"};
  void SetUp() override {
    for (const char* name : kVariables) base::process_env().remove(name);
  }
  void TearDown() override {
    if (state_ && state_->channels) state_->channels->stop();
    for (const char* name : kVariables) base::process_env().remove(name);
    testing::BootedApiTest::TearDown();
  }
};

// The payload of the next frame of `type`; none after 20 s.
std::optional<std::string> wait_type(channels::MumbleLink& link, std::uint16_t type) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = link.read(50ms);
    if (!read) return std::nullopt;
    if (read->kind == channels::MumbleRead::Kind::Frame && read->type == type) return read->payload;
  }
  return std::nullopt;
}

TEST_F(ChannelMumbleTest, ARootChannelTextReachesTheAgentAndTheReplyComesBackIntoTheChannel) {
  if (!test_support::MumbleServer::available()) {
    GTEST_SKIP() << "murmurd is not installed (scripts/setup installs mumble-server)";
  }
  test_support::MumbleServer server("sesame");
  ASSERT_TRUE(server.has_certificate()) << "no certificate: is openssl installed?";
  channels::MumbleLink alice;
  ASSERT_TRUE(alice.connect("localhost", server.port(), 5s, server.ca_file()));
  ASSERT_TRUE(alice.write(
      channels::mumble_encode_frame(MumbleType::Version, channels::mumble_encode_version()) +
          channels::mumble_encode_frame(MumbleType::Authenticate,
                                        channels::mumble_encode_authenticate("alice", "sesame")),
      5s));
  ASSERT_TRUE(wait_type(alice, 5)) << server.log();  // ServerSync

  base::process_env().set("VELMIROS_MUMBLE_CA_FILE", server.ca_file());
  base::process_env().set("VELMIROS_TEST_MUMBLE", "sesame");
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::MumbleConfig section;
    section.host = "localhost";
    section.port = server.port();
    section.username = "velbot";
    section.password_env = "VELMIROS_TEST_MUMBLE";
    section.default_agent = "scribe";
    config.channels.mumble = section;
  });
  ASSERT_TRUE(wait_type(alice, 9)) << "the adapter's user never appeared";  // UserState
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"mumble"}));

  ASSERT_TRUE(alice.write(
      channels::mumble_encode_frame(MumbleType::TextMessage,
                                    channels::mumble_encode_text_message("hi <i>agent</i>")),
      5s));
  auto reply = wait_type(alice, 11);
  ASSERT_TRUE(reply);
  EXPECT_EQ(channels::mumble_decode_text_message(*reply).message, "hello from the agent");
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::api
