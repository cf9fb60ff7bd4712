// LINE, DingTalk (robot and Stream), WeCom and Feishu on the daemon's path: each configured
// section starts its adapter with the API against a loopback fake of the platform (addresses
// given through the daemon's settings); one signed message in reaches the agent, with the
// default group policy, and its reply goes out where the platform takes it.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "channel_round_trip.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/dingtalk/dingtalk_adapter.hpp"
#include "velmiros/channels/feishu/feishu_frame.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/channels/wecom/wecom_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/types/config/ding_talk.hpp"
#include "velmiros/types/config/ding_talk_stream.hpp"
#include "velmiros/types/config/feishu.hpp"
#include "velmiros/types/config/line.hpp"
#include "velmiros/types/config/we_com.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// Boots the daemon with a single chat platform configured per test and follows one message through
// it. A fake of the platform delivers "hi agent", the scripted provider supplies the answer, and
// the adapter's outgoing call is read back from the shared request log. LINE, the DingTalk robot
// and WeCom receive on a local webhook port, so the test posts a signed request there. DingTalk
// Stream and Feishu take the message from a WebSocket whose address the fake HTTP API hands out.
// The fake's address and the scripted answer must be in place before boot, because the adapter
// starts with the API.
constexpr const char* kAesKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";

// Keeps the order of arrival, so index 0 is the first recorded call. A body that is not JSON
// throws and fails the test instead of being skipped.
std::vector<json> as_json(const std::vector<std::string>& bodies) {
  std::vector<json> out;
  for (const auto& body : bodies) out.push_back(json::parse(body));
  return out;
}

// Posts to the adapter's listener, trying again while it is not listening yet.
long post_when_listening(std::uint16_t port, std::string path,
                         std::vector<base::HttpHeader> headers, std::string body) {
  // The deadline is tested only after a failed attempt, so at least one request is sent, and the
  // last one may end a little after the 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    // Built anew in each pass because the call below consumes it by move; headers and body are
    // copied from the parameters, which stay intact for the next try.
    base::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.headers = headers;
    request.body = body;
    auto response = base::http_request(std::move(request));
    // Any HTTP answer ends the loop, a refusal too: a 401 for a wrong signature is returned at
    // once. Only a call without a response is repeated, and after the deadline it gives -1, which
    // equals no HTTP status.
    if (response || std::chrono::steady_clock::now() > deadline) {
      return response ? response->status : -1;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Adds to the round-trip fixture the two credentials and the request log its tests share. The
// configuration sections hold the names of the variables, never these values.
class ChannelAsiaTest : public testing::ChannelRoundTripTest {
 protected:
  // The list holds each variable the tests below set: the two credentials and one API address per
  // platform.
  ChannelAsiaTest()
      : ChannelRoundTripTest({"VELMIROS_TEST_CHAT_TOKEN", "VELMIROS_TEST_CHAT_SECRET",
                              "VELMIROS_LINE_API_URL", "VELMIROS_DINGTALK_API_URL",
                              "VELMIROS_DINGTALK_STREAM_API_URL", "VELMIROS_WECOM_API_URL",
                              "VELMIROS_FEISHU_API_URL"}) {}
  void SetUp() override {
    ChannelRoundTripTest::SetUp();
    base::process_env().set("VELMIROS_TEST_CHAT_TOKEN", "chat-token");
    // The tests sign with this same literal; changing it here alone makes the signed webhook posts
    // fail.
    base::process_env().set("VELMIROS_TEST_CHAT_SECRET", "chat-secret");
  }
  // Filled by the fakes' handlers while the test waits on it. As a fixture member it outlives the
  // fake servers, which are locals of the test bodies and reach it through `this`.
  test_support::RequestLog recorded_;
};

TEST_F(ChannelAsiaTest, ALineMessageReachesTheAgentAndTheReplyIsPushedToTheChat) {
  // The bot's own profile needs a display name; the push call and anything else is content with an
  // empty object.
  FakeHttpServer line([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    connection.respond(200, "",
                       request.target == "/v2/bot/info" ? R"({"displayName":"Vel"})" : "{}");
  });
  base::process_env().set("VELMIROS_LINE_API_URL", line.url(""));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  const std::uint16_t port = test_support::free_port();
  boot([&](types::KernelConfig& config) {
    types::LineConfig section;
    section.channel_secret_env = "VELMIROS_TEST_CHAT_SECRET";
    section.access_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.webhook_port = port;
    section.default_agent = "scribe";
    config.channels.line = section;
  });
  // Serialised once and kept as text, because the signature covers the exact bytes sent; dumping
  // it a second time for the post would risk a mismatch.
  const std::string body =
      json{{"events",
            json::array({{{"type", "message"},
                          {"webhookEventId", "e1"},
                          {"source", {{"type", "user"}, {"userId", "U1"}}},
                          {"message", {{"type", "text"}, {"id", "m1"}, {"text", "hi agent"}}}}})}}
          .dump();
  // LINE's scheme: the HMAC-SHA256 of the raw body, keyed with the channel secret, in base64.
  const std::string signature = base::base64_encode(channels::hmac_sha256("chat-secret", body));
  EXPECT_EQ(post_when_listening(port, "/webhook", {{"X-Line-Signature", signature}}, body), 200);
  // The webhook's 200 does not carry the answer. It comes as a separate push call once the agent's
  // turn is over, hence the wait.
  auto pushed = as_json(recorded_.wait_bodies("POST", "/v2/bot/message/push", 1));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["to"], "U1");
  EXPECT_EQ(pushed[0]["messages"][0]["text"], "hello from the agent");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"line"}));
  // The provider's last request holds the user's words, so the scripted answer was not produced
  // without them.
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

TEST_F(ChannelAsiaTest, ADingTalkGroupMentionReachesTheAgentAndTheReplyGoesToTheRobot) {
  FakeHttpServer robot([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    connection.respond(200, "", R"({"errcode":0,"errmsg":"ok"})");
  });
  base::process_env().set("VELMIROS_DINGTALK_API_URL", robot.url(""));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  const std::uint16_t port = test_support::free_port();
  boot([&](types::KernelConfig& config) {
    types::DingTalkConfig section;
    section.access_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.secret_env = "VELMIROS_TEST_CHAT_SECRET";
    section.webhook_port = port;
    section.default_agent = "scribe";
    config.channels.dingtalk = section;
  });
  // One reading of the clock serves both the header and the signature; two readings could differ
  // by a millisecond and the signature would no longer match its header.
  const std::int64_t now = base::now_unix_millis();
  const std::string body = json{{"msgtype", "text"},      {"text", {{"content", "hi agent"}}},
                                {"msgId", "m1"},          {"senderId", "u1"},
                                {"conversationId", "c1"}, {"conversationType", "2"}}
                               .dump();
  // The DingTalk signature is made from the secret and the timestamp alone, so unlike LINE's it
  // does not depend on the body.
  EXPECT_EQ(post_when_listening(port, "/",
                                {{"Content-Type", "application/json"},
                                 {"timestamp", std::to_string(now)},
                                 {"sign", channels::compute_dingtalk_sign("chat-secret", now)}},
                                body),
            200);
  // The awaited target includes the token, which shows that the adapter looked up the variable's
  // value and did not send the variable's name.
  auto sent = as_json(recorded_.wait_bodies("POST", "/robot/send?access_token=chat-token", 1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["text"]["content"], "hello from the agent");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"dingtalk"}));
}

TEST_F(ChannelAsiaTest, ADingTalkStreamCallbackReachesTheAgentAndTheReplyIsBatchSent) {
  FakeWebSocketServer socket([](FakeWebSocketServer::Connection& c) {
    // The callback travels as a JSON string inside the JSON envelope, so it is dumped once here
    // for `data` and once more with the envelope.
    const json callback = {{"msgtype", "text"},
                           {"text", {{"content", "hi agent"}}},
                           {"senderStaffId", "staff1"},
                           {"conversationType", "1"}};
    c.send_text(json{{"type", "CALLBACK"},
                     {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", "f1"}}},
                     {"data", callback.dump()}}
                    .dump());
    // Keeps the connection open while the agent answers; the loop ends when the peer closes or
    // stays silent for 30 seconds.
    while (c.read_text(30s)) {
    }
  });
  // The adapter first gets an access token, then asks where to connect and is sent to the fake
  // socket. The socket is declared before this server, so it is still alive whenever the handler
  // uses it.
  FakeHttpServer api([this, &socket](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/v1.0/oauth2/accessToken") {
      connection.respond(200, "", R"({"accessToken":"AT","expireIn":7200})");
    } else if (request.target == "/v1.0/gateway/connections/open") {
      connection.respond(200, "",
                         json{{"endpoint", socket.url("/connect")}, {"ticket", "t1"}}.dump());
    } else {
      connection.respond(200, "", "{}");
    }
  });
  base::process_env().set("VELMIROS_DINGTALK_STREAM_API_URL", api.url(""));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::DingTalkStreamConfig section;
    section.app_key_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.app_secret_env = "VELMIROS_TEST_CHAT_SECRET";
    // This variable is set nowhere in the test, so the robot code falls back to the app key; that
    // is why "chat-token" is expected as `robotCode` below.
    section.robot_code_env = "VELMIROS_TEST_NO_ROBOT_CODE";
    section.default_agent = "scribe";
    config.channels.dingtalk_stream = section;
  });
  auto sent = as_json(recorded_.wait_bodies("POST", "/v1.0/robot/oToMessages/batchSend", 1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["robotCode"], "chat-token");
  EXPECT_EQ(sent[0]["userIds"], json::array({"staff1"}));
  // The message parameters are again JSON within a string and need a second parse.
  EXPECT_EQ(json::parse(sent[0]["msgParam"].get<std::string>())["content"], "hello from the agent");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"dingtalk_stream"}));
}

TEST_F(ChannelAsiaTest, AWeComTextReachesTheAgentAndTheReplyIsSentToTheUser) {
  FakeHttpServer api([this](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    // Matched by prefix because the token request carries its parameters in the query string. The
    // "AT" handed out here is the token expected in the send call.
    connection.respond(200, "",
                       request.target.starts_with("/cgi-bin/gettoken")
                           ? R"({"errcode":0,"access_token":"AT","expires_in":7200})"
                           : R"({"errcode":0})");
  });
  base::process_env().set("VELMIROS_WECOM_API_URL", api.url(""));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  const std::uint16_t port = test_support::free_port();
  boot([&](types::KernelConfig& config) {
    types::WeComConfig section;
    section.corp_id = "corp1";
    section.agent_id = "1000002";
    section.secret_env = "VELMIROS_TEST_CHAT_SECRET";
    section.webhook_port = port;
    // The callback token and the AES key stand in the section as plain values, while the
    // corporation secret is read through a variable.
    section.token = "cb-token";
    section.encoding_aes_key = kAesKey;
    section.default_agent = "scribe";
    config.channels.wecom = section;
  });
  // Sealed with the key and corporation id of the section above; the adapter can only open it if
  // both sides agree.
  const std::string sealed = channels::encrypt_wecom_payload(
      kAesKey,
      "<xml><FromUserName>zhang</FromUserName><MsgType>text</MsgType>"
      "<Content>hi agent</Content><MsgId>1</MsgId></xml>",
      "corp1");
  // WeCom counts in seconds, so the milliseconds are divided by 1000.
  const std::string stamp = std::to_string(base::now_unix_millis() / 1000);
  std::vector<std::string> parts{"cb-token", stamp, "n1", sealed};
  // WeCom signs its four parts in sorted order. The digits of the stamp sort before "cb-token" and
  // "n1", but the place of the sealed text depends on its first characters, so the order has to be
  // computed.
  std::sort(parts.begin(), parts.end());
  const std::string signature = channels::sha1_hex(parts[0] + parts[1] + parts[2] + parts[3]);
  EXPECT_EQ(
      post_when_listening(
          port, "/wecom/webhook?msg_signature=" + signature + "&timestamp=" + stamp + "&nonce=n1",
          {}, "<xml><Encrypt><![CDATA[" + sealed + "]]></Encrypt></xml>"),
      200);
  // The reply is authorised by the token from the first API call, not by anything in the webhook.
  auto sent = as_json(recorded_.wait_bodies("POST", "/cgi-bin/message/send?access_token=AT", 1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["touser"], "zhang");
  EXPECT_EQ(sent[0]["text"]["content"], "hello from the agent");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"wecom"}));
}

TEST_F(ChannelAsiaTest, AFeishuEventOnTheLongConnectionReachesTheAgentAndTheReplyGoesToTheChat) {
  FakeWebSocketServer socket([](FakeWebSocketServer::Connection& c) {
    // A group message that mentions someone: the text holds the placeholder "@_user_1" and
    // `mentions` lists the same key. The message content is itself JSON kept in a string.
    const json event = {
        {"schema", "2.0"},
        {"header", {{"event_id", "ev1"}, {"event_type", "im.message.receive_v1"}}},
        {"event",
         {{"sender", {{"sender_type", "user"}, {"sender_id", {{"open_id", "ou_1"}}}}},
          {"message",
           {{"message_type", "text"},
            {"content", json{{"text", "@_user_1 hi agent"}}.dump()},
            {"message_id", "om_1"},
            {"chat_id", "oc_1"},
            {"chat_type", "group"},
            {"mentions", json::array({{{"key", "@_user_1"}}})}}}}}};
    // On Feishu's long connection an event is the payload of a binary data frame, and the `type`
    // header tells it from other frames.
    channels::FeishuWsFrame frame;
    frame.seq_id = 1;
    frame.method = channels::kFeishuDataFrame;
    frame.headers = {{"type", "event"}};
    frame.payload = event.dump();
    c.send_binary(channels::encode_feishu_frame(frame));
    while (c.read_binary(30s)) {
    }
  });
  FakeHttpServer api([this, &socket](const FakeHttpServer::Request& request, auto& connection) {
    recorded_.add(request);
    if (request.target == "/open-apis/auth/v3/tenant_access_token/internal") {
      connection.respond(200, "", R"({"code":0,"tenant_access_token":"t-1","expire":7200})");
    } else if (request.target == "/callback/ws/endpoint") {
      // The adapter is told the socket's address by this call, so the test configures only the
      // HTTP address.
      connection.respond(200, "", json{{"code", 0}, {"data", {{"url", socket.url("/ws")}}}}.dump());
    } else {
      connection.respond(200, "", R"({"code":0})");
    }
  });
  base::process_env().set("VELMIROS_FEISHU_API_URL", api.url(""));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::FeishuConfig section;
    section.app_id = "cli_1";
    section.app_secret_env = "VELMIROS_TEST_CHAT_SECRET";
    section.default_agent = "scribe";
    config.channels.feishu = section;
  });
  auto sent = as_json(
      recorded_.wait_bodies("POST", "/open-apis/im/v1/messages?receive_id_type=chat_id", 1));
  ASSERT_EQ(sent.size(), 1u);
  // The id must be of the kind named in the query: `receive_id_type=chat_id` goes with the group's
  // "oc_1", not with the sender's "ou_1".
  EXPECT_EQ(sent[0]["receive_id"], "oc_1");
  EXPECT_EQ(json::parse(sent[0]["content"].get<std::string>())["text"], "hello from the agent");
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"feishu"}));
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::api
