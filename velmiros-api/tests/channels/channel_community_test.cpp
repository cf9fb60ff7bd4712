// Gitter, Webex, Guilded and Twist on the daemon's path: each configured section starts its
// adapter with the API against a loopback fake of the platform (addresses given through the
// daemon's settings); one chat message reaches the agent and its reply is posted back where the
// platform takes it.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "channel_round_trip.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"
#include "velmiros/types/config/gitter.hpp"
#include "velmiros/types/config/guilded.hpp"
#include "velmiros/types/config/twist.hpp"
#include "velmiros/types/config/webex.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

std::vector<json> as_json(const std::vector<std::string>& bodies) {
  std::vector<json> out;
  for (const auto& body : bodies) out.push_back(json::parse(body));
  return out;
}

class ChannelCommunityTest : public testing::ChannelRoundTripTest {
 protected:
  ChannelCommunityTest()
      : ChannelRoundTripTest({"VELMIROS_TEST_CHAT_TOKEN", "VELMIROS_GITTER_API_URL",
                              "VELMIROS_GITTER_STREAM_URL", "VELMIROS_WEBEX_API_URL",
                              "VELMIROS_WEBEX_EVENTS_URL", "VELMIROS_GUILDED_API_URL",
                              "VELMIROS_GUILDED_WS_URL", "VELMIROS_TWIST_API_URL"}) {}
  void SetUp() override {
    ChannelRoundTripTest::SetUp();
    base::process_env().set("VELMIROS_TEST_CHAT_TOKEN", "chat-secret");
  }
  test_support::RequestLog recorded_;
};

TEST_F(ChannelCommunityTest, AGitterRoomMessageReachesTheAgentAndTheReplyIsPostedIntoTheRoom) {
  FakeHttpServer gitter([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/v1/user") {
      connection.respond(200, "", R"([{"username":"velbot"}])");
    } else if (request.target == "/v1/rooms/room1") {
      connection.respond(200, "", R"({"name":"Lobby"})");
    } else if (request.target == "/v1/rooms/room1/chatMessages" && request.method == "GET") {
      connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      connection.send(
          R"({"id":"m1","text":"@velbot hi agent","fromUser":{"username":"alice","displayName":"Alice"}})"
          "\n");
      connection.pause(30s);
    } else {
      connection.respond(200, "", "{}");
    }
  });
  base::process_env().set("VELMIROS_GITTER_API_URL", gitter.url("/v1"));
  base::process_env().set("VELMIROS_GITTER_STREAM_URL", gitter.url(""));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::GitterConfig section;
    section.token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.room_id = "room1";
    section.default_agent = "scribe";
    config.channels.gitter = section;
  });
  auto posted = as_json(recorded_.wait_bodies("POST", "/v1/rooms/room1/chatMessages", 1));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].at("text"), "hello from the agent");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"gitter"}));
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

TEST_F(ChannelCommunityTest, AWebexPostReachesTheAgentAndTheReplyIsPostedIntoItsRoom) {
  FakeHttpServer rest([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/v1/people/me") {
      connection.respond(200, "", R"({"id":"bot-person","displayName":"Vel"})");
    } else if (request.target == "/v1/messages/m1") {
      connection.respond(200, "",
                         R"({"text":"hi agent","personEmail":"al@x","personId":"p1",)"
                         R"("roomId":"room1","roomType":"direct"})");
    } else {
      connection.respond(200, "", "{}");
    }
  });
  test_support::FakeWebSocketServer events([](test_support::FakeWebSocketServer::Connection& c) {
    c.send_text(R"({"data":{"activity":{"verb":"post","actor":{"id":"p1"},)"
                R"("object":{"id":"m1"},"target":{"id":"room1"}}}})");
    while (c.read_text(30s)) {
    }
  });
  base::process_env().set("VELMIROS_WEBEX_API_URL", rest.url("/v1"));
  base::process_env().set("VELMIROS_WEBEX_EVENTS_URL", events.url("/v1/apps/wx2/registrations"));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::WebexConfig section;
    section.bot_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.default_agent = "scribe";
    config.channels.webex = section;
  });
  auto posted = as_json(recorded_.wait_bodies("POST", "/v1/messages", 1));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (json{{"roomId", "room1"}, {"text", "hello from the agent"}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"webex"}));
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

TEST_F(ChannelCommunityTest, AGuildedMentionReachesTheAgentAndTheReplyIsPostedIntoItsChannel) {
  FakeHttpServer rest([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/api/v1/users/@me") {
      connection.respond(200, "", R"({"user":{"id":"bot-user"}})");
    } else {
      connection.respond(200, "", "{}");
    }
  });
  test_support::FakeWebSocketServer gateway([](test_support::FakeWebSocketServer::Connection& c) {
    c.send_text(R"({"t":"ChatMessageCreated","d":{"serverId":"s1","message":{"id":"m1",)"
                R"("channelId":"chan1","createdBy":"u1","content":"hi agent",)"
                R"("mentions":{"users":[{"id":"bot-user"}]}}}})");
    while (c.read_text(30s)) {
    }
  });
  base::process_env().set("VELMIROS_GUILDED_API_URL", rest.url("/api/v1"));
  base::process_env().set("VELMIROS_GUILDED_WS_URL", gateway.url("/websocket/v1"));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::GuildedConfig section;
    section.bot_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.server_ids.items = {"s1"};
    section.default_agent = "scribe";
    config.channels.guilded = section;
  });
  auto posted = as_json(recorded_.wait_bodies("POST", "/api/v1/channels/chan1/messages", 1));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (json{{"content", "hello from the agent"}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"guilded"}));
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

TEST_F(ChannelCommunityTest, ATwistCommentReachesTheAgentAndTheReplyIsPostedIntoItsThread) {
  FakeHttpServer twist([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/api/v3/users/get_session_user") {
      connection.respond(200, "", R"({"id":99,"name":"Vel"})");
    } else if (request.target == "/api/v3/threads/get?channel_id=10") {
      connection.respond(200, "", R"([{"id":100,"title":"Plans"}])");
    } else if (request.target == "/api/v3/comments/get?thread_id=100&limit=20") {
      connection.respond(200, "",
                         R"([{"id":7,"creator":1,"creator_name":"Al",)"
                         R"("content":"[Vel](twist-mention://99) hi agent"}])");
    } else {
      connection.respond(200, "", "{}");
    }
  });
  base::process_env().set("VELMIROS_TWIST_API_URL", twist.url("/api/v3"));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::TwistConfig section;
    section.token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.workspace_id = "w1";
    section.allowed_channels.items = {"10"};
    section.default_agent = "scribe";
    config.channels.twist = section;
  });
  auto posted = as_json(recorded_.wait_bodies("POST", "/api/v3/comments/add", 1));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (json{{"thread_id", 100}, {"content", "hello from the agent"}}));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"twist"}));
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::api
