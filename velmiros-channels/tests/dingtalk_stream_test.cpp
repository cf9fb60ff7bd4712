// The DingTalk Stream adapter: the strict record readers and the acknowledgement as tables,
// the back-off, and the adapter against a loopback fake of the token, gateway and batch-send
// API with a fake stream socket that sends frames and reads the acknowledgements.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/dingtalk_stream/dingtalk_stream_adapter.hpp"
#include "velmiros/channels/dingtalk_stream/dingtalk_stream_frames.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// Both tables flatten a parse result into one string, so that a record that is read and a record
// that is refused are compared the same way: the joined fields, or the error's message.
TEST(DingTalkStreamFrames, RecordsAreReadStrictly) {
  struct Case {
    std::string name;
    std::string text;
    // The joined fields, the exact error message, or the bare word "error" where the parse has to
    // fail but the wording is left open.
    std::string outcome;
  } cases[] = {
      {"a frame", R"({"type":"CALLBACK","headers":{"topic":"t","messageId":"m","x":1}} )",
       "CALLBACK t m null"},
      {"no topic", R"({"type":"SYSTEM","headers":{},"data":{"a":[1]}})", "SYSTEM   {\"a\":[1]}"},
      {"no headers", R"({"type":"SYSTEM"})", "missing field `headers`"},
      {"no type", R"({"headers":{}})", "missing field `type`"},
      {"a second value", R"({"type":"x","headers":{}} {})", "error"},
      {"not an object", R"([1])", "invalid type: array, expected struct ProtoFrame"},
      // A member given twice refuses a record; in the data, or in a skipped member, the later
      // value wins.
      {"repeats outside the records",
       R"({"type":"S","headers":{},"x":1,"x":2,"data":{"a":1,"a":2}})", "S   {\"a\":2}"},
      {"type twice", R"({"type":"a","type":"b","headers":{}})", "duplicate field `type`"},
      {"topic twice", R"({"type":"a","headers":{"topic":"x","topic":"y"}})",
       "duplicate field `topic`"},
  };
  for (const auto& c : cases) {
    auto frame = parse_proto_frame(c.text);
    // The separators stay even when a field is empty, so the frame without topic and id reads as
    // SYSTEM, three spaces and then its data. Absent data dumps as null.
    std::string got = frame ? frame->type + " " + frame->headers.topic + " " +
                                  frame->headers.message_id + " " + frame->data.dump()
                            : frame.error().message;
    if (c.outcome == "error") {
      EXPECT_FALSE(frame) << c.name;
    } else {
      EXPECT_EQ(got, c.outcome) << c.name;
    }
  }
  struct Payload {
    std::string name;
    std::string text;
    // The message type and the text content, with "none" for a text that is absent or null. A text
    // object without content is an error instead, and so is a null nick: null is accepted for the
    // text but not for that string.
    std::string outcome;
  } payloads[] = {
      {"only msgtype", R"({"msgtype":"text"})", "text none"},
      {"null text", R"({"msgtype":"text","text":null})", "text none"},
      {"empty text", R"({"text":{}})", "missing field `content`"},
      {"null nick", R"({"senderNick":null})", "invalid type: null, expected a string"},
      {"extra members", R"({"msgtype":"text","text":{"content":"hi"},"x":{"y":[1]}})", "text hi"},
      {"a skipped member twice", R"({"msgtype":"text","x":1,"x":{"y":1,"y":2}})", "text none"},
      {"msgtype twice", R"({"msgtype":"text","msgtype":"text"})", "duplicate field `msgtype`"},
      {"content twice", R"({"text":{"content":"a","content":"b"}})", "duplicate field `content`"},
  };
  for (const auto& c : payloads) {
    auto payload = parse_callback_payload(c.text);
    EXPECT_EQ(
        payload ? payload->msgtype + " " + payload->text.value_or("none") : payload.error().message,
        c.outcome)
        << c.name;
  }
  // Both the endpoint and the ticket are required, while a further member is skipped.
  EXPECT_FALSE(parse_open_connection_response(R"({"endpoint":"wss://x"})"));
  EXPECT_EQ(parse_open_connection_response(R"({"endpoint":"e","ticket":"t","x":1})")->ticket, "t");
  // The comparison is on the encoded text, so the order of the members and the inner data string
  // are fixed too, not just the values.
  EXPECT_EQ(
      encode_stream_ack("", ""),
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"","topic":""},"message":"OK","data":""})");
}

TEST(DingTalkStreamFrames, CallbacksBecomeMessages) {
  // The base of the table: the staff id is empty, so the sender falls back to senderId, and
  // conversation type "2" makes it a group message.
  const json callback = {{"msgtype", "text"},       {"text", {{"content", "  hello  "}}},
                         {"senderStaffId", ""},     {"senderId", "s1"},
                         {"senderNick", "Ann"},     {"conversationId", "c1"},
                         {"conversationType", "2"}, {"messageId", "m1"}};
  // Changes a copy, so the shared callback keeps its content for the other cases.
  auto with_content = [&](std::string content) {
    json c = callback;
    c["text"]["content"] = std::move(content);
    return c;
  };
  auto describe = [](const std::optional<ChannelMessage>& m) {
    if (!m) return std::string("none");
    return m->sender.platform_id + "|" + (m->is_group ? "group" : "direct") + "|" +
           content_debug_text(m->content);
  };
  struct Case {
    std::string name;
    // The frame's data comes either as an object or as a string whose text is that object; both
    // shapes have to give the same message.
    json data;
    std::string message;
  } cases[] = {
      {"an object", callback, "s1|group|Text(hello)"},
      {"a string holding it", json(callback.dump()), "s1|group|Text(hello)"},
      {"a command", with_content("/help me  now"),
       "s1|group|Command { name: help, args: [me, now] }"},
      {"a lone slash", with_content("/"), "s1|group|Command { name: , args: [] }"},
      {"blank", with_content("   "), "none"},
      {"a picture", json{{"msgtype", "picture"}}, "none"},
      {"nothing", json(nullptr), "none"},
  };
  // Content is trimmed first: the padded hello gives Text(hello), and three blanks leave nothing
  // to deliver. A run of blanks between arguments gives no empty argument, and a lone slash is
  // still a command, with an empty name.
  for (const auto& c : cases)
    EXPECT_EQ(describe(dingtalk_stream_message(c.data)), c.message) << c.name;
  json staff = callback;
  // A staff id that is not empty wins over senderId, which is still s1 here.
  staff["senderStaffId"] = "staff9";
  staff["conversationType"] = "1";
  EXPECT_EQ(describe(dingtalk_stream_message(staff)), "staff9|direct|Text(hello)");
}

TEST(DingTalkStreamBackoff, DoublesFromTwoUnitsToSixty) {
  std::vector<long> waits;
  // The wait is the unit times two to the power n, held at 60 units: the fifth failure gives 32 s,
  // the sixth would give 64 s and gets 60 s. The counts are milliseconds, hence 2000 for the
  // first.
  for (std::uint32_t n = 1; n <= 8; ++n) waits.push_back(dingtalk_stream_backoff(n, 1s).count());
  EXPECT_EQ(waits, (std::vector<long>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
}

// The platform: tokens (counted), the gateway naming the fake socket, and batch sends.
struct FakeDingTalk {
  // The counters and switches are atomic because the server answers off the test's thread while
  // the test reads and resets them.
  std::atomic<int> tokens{0};
  std::atomic<int> sends{0};
  // The number, counted from 1, of the batch send to answer with 400. Zero refuses none, as no
  // send has that number.
  std::atomic<int> refuse_send{0};
  std::atomic<int> token_status{200};
  // Has to be set before an adapter starts, since the gateway answer hands it out.
  std::string ws_url;
  // Declared last, so that the members its handler uses are built before it and destroyed after
  // it.
  FakeHttpServer server{[this](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.target == "/v1.0/oauth2/accessToken") {
      ++tokens;
      // The body holds a token whatever the status is, so an adapter that ignored the status would
      // go on to send.
      c.respond(token_status, "", R"({"accessToken":"AT","expireIn":7200})");
    } else if (r.target == "/v1.0/gateway/connections/open") {
      // The ticket contains characters that change under percent-encoding, so a missing encoding
      // shows in the socket's request target.
      c.respond(200, "", json{{"endpoint", ws_url}, {"ticket", "t+1/="}}.dump());
    } else {
      // Any other target counts as a batch send. The number is taken once, so both uses below
      // speak of the same request.
      int number = ++sends;
      c.respond(number == refuse_send ? 400 : 200, "", number == refuse_send ? "bad" : "{}");
    }
  }};
};

DingTalkStreamSettings settings_for(const FakeDingTalk& platform) {
  DingTalkStreamSettings settings;
  settings.api_base = platform.server.url("");
  settings.backoff_unit = 10ms;
  settings.chunk_pause = 1ms;
  return settings;
}

TEST(DingTalkStreamAdapterTest, FramesAreAcknowledgedAndCallbacksDelivered) {
  // Holds the socket handler open until the test has checked the shutdown, so that the stream ends
  // through stop() and not because the handler returned.
  std::atomic<bool> done{false};
  std::vector<json> acks;
  std::mutex acks_mutex;
  FakeWebSocketServer socket([&](FakeWebSocketServer::Connection& c) {
    const json callback = {{"msgtype", "text"}, {"text", {{"content", "hi"}}}, {"senderId", "s1"}};
    c.send_text(
        json{{"type", "SYSTEM"}, {"headers", {{"topic", "ping"}, {"messageId", "p1"}}}}.dump());
    c.send_text(json{{"type", "CALLBACK"},
                     {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", "m1"}}},
                     {"data", callback.dump()}}
                    .dump());
    // Gets a warning and no acknowledgement, so four frames yield three acknowledgements. The
    // KEEPALIVE after it shows that the connection is still being read.
    c.send_text("not json");
    c.send_text(json{{"type", "SYSTEM"}, {"headers", {{"topic", "KEEPALIVE"}, {"messageId", "k1"}}}}
                    .dump());
    for (int i = 0; i < 3; ++i) {
      auto ack = c.read_text(5s);
      if (!ack) break;
      std::lock_guard lock(acks_mutex);
      acks.push_back(json::parse(*ack));
    }
    while (!done) std::this_thread::sleep_for(10ms);
  });
  FakeDingTalk platform;
  platform.ws_url = socket.url("/connect");
  base::LogCapture logs;
  DingTalkStreamAdapter adapter("key", extensions::SecretText("secret"), "robot",
                                settings_for(platform));
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  auto message = (*stream)->recv(5s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hi)");
  // The message can arrive before the handler has stored the later acknowledgements, so this polls
  // for up to three seconds.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(acks_mutex);
      if (acks.size() == 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(acks_mutex);
    ASSERT_EQ(acks.size(), 3u);
    // A ping is answered under the topic pong; KEEPALIVE keeps its own topic. The message id is
    // echoed, which ties an acknowledgement to its frame.
    EXPECT_EQ(acks[0]["headers"]["topic"], "pong");
    EXPECT_EQ(acks[0]["headers"]["messageId"], "p1");
    EXPECT_EQ(acks[1]["headers"]["messageId"], "m1");
    EXPECT_EQ(acks[2]["headers"]["topic"], "KEEPALIVE");
  }
  EXPECT_EQ(socket.targets().at(0), "/connect?ticket=t%2B1%2F%3D");
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "DingTalk Stream: bad frame: "));
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(5s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "DingTalk Stream: graceful shutdown"));
  done = true;
  // The connection address carries the ticket, so its encoded form must not turn up in any log
  // record.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("t%2B1"), std::string::npos) << record.message;
  }
}

TEST(DingTalkStreamAdapterTest, RepliesGoOneToOneInChunksWithTheSharedToken) {
  FakeDingTalk platform;
  DingTalkStreamAdapter adapter("key", extensions::SecretText("secret"), "robot",
                                settings_for(platform));
  // An empty platform id is refused before a token is fetched, which the zero count below
  // confirms.
  EXPECT_EQ(adapter.send({"", "", std::nullopt}, ChannelContent::text("x")).error().text(),
            "DingTalk Stream: no platform_id to reply to");
  EXPECT_EQ(platform.tokens, 0);
  const ChannelUser user{"s1", "Ann", std::nullopt};
  ASSERT_TRUE(adapter.send(user, ChannelContent::text(std::string(45000, 'x'))));
  ASSERT_TRUE(adapter.send(user, {ChannelContent::Image{"u", std::nullopt}}));
  // Both sends share one token. The five requests are that token call, three pieces of text
  // (20000, 20000 and 5000 characters) and one placeholder for the image, so the sends sit at
  // indexes 1 to 4.
  EXPECT_EQ(platform.tokens, 1);
  auto requests = platform.server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].header("x-acs-dingtalk-access-token"), "AT");
  auto body = json::parse(requests[1].body);
  EXPECT_EQ(body["robotCode"], "robot");
  EXPECT_EQ(body["userIds"], json::array({"s1"}));
  // msgParam is a string that itself holds JSON, so it has to be parsed a second time.
  EXPECT_EQ(json::parse(body["msgParam"].get<std::string>())["content"].get<std::string>().size(),
            20000u);
  EXPECT_EQ(json::parse(requests[4].body)["msgParam"], R"x({"content":"(unsupported)"})x");

  // Restarting the count makes the second of the three pieces the refused one; the third must then
  // not be sent, so the count ends at 2.
  platform.sends = 0;
  platform.refuse_send = 2;
  EXPECT_EQ(adapter.send(user, ChannelContent::text(std::string(45000, 'x'))).error().text(),
            "DingTalk batchSend error 400 Bad Request: bad");
  EXPECT_EQ(platform.sends, 2);

  // A new platform and adapter are needed, because the first adapter already holds a token and
  // would not ask for another.
  FakeDingTalk refusing;
  refusing.token_status = 401;
  DingTalkStreamAdapter other("key", extensions::SecretText("secret"), "robot",
                              settings_for(refusing));
  auto refused = other.send(user, ChannelContent::text("x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("401 Unauthorized"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(refusing.sends, 0);
}

}  // namespace
}  // namespace velmiros::channels
