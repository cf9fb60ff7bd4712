// The Guilded adapter: gateway frames as a table, then the adapter against loopback fakes of
// the REST API and the bot WebSocket: the welcome, a message delivered, a close frame and the
// socket reopened, a stop; the start's answers and the replies posted into the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/guilded/guilded_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// Passing null for the server leaves the serverId key out altogether, which is how the table shows
// a frame that names no server.
json created(json message, json server = "s1") {
  json d = {{"message", message}};
  if (!server.is_null()) d["serverId"] = server;
  return {{"t", "ChatMessageCreated"}, {"op", 0}, {"d", d}};
}

// Folds a frame into one string so that a case needs one comparison. The kind is looked at first,
// so a welcome reads "welcome" whatever message it carries. The plain text case gives "m1 c1/u1
// Text(hello)": message id, channel, author, content.
std::string describe(const GuildedFrame& frame) {
  if (frame.kind == GuildedFrame::Kind::Welcome) return "welcome";
  if (!frame.message) return "none";
  const auto& m = *frame.message;
  return m.platform_message_id + " " + m.sender.platform_id + "/" + m.sender.display_name + " " +
         content_debug_text(m.content) +
         (m.metadata.contains(std::string(kMetaWasMentioned)) ? " mentioned" : "");
}

TEST(GuildedFrames, ChatMessagesOfOthersOnAllowedServersBecomeMessages) {
  json text = {{"id", "m1"}, {"channelId", "c1"}, {"createdBy", "u1"}, {"content", "hello"}};
  // Merges the changes into a copy, so each case starts from the same valid message and differs
  // from it in the named keys alone.
  auto with = [&](json changes) {
    json m = text;
    m.update(changes);
    return m;
  };
  // This welcome carries the event name and the body of a chat message, so its case passes only if
  // op 1 decides before the event name does.
  json welcome = {{"op", 1}, {"t", "ChatMessageCreated"}, {"d", {{"message", text}}}};
  struct Case {
    std::string name;
    std::string frame;
    // An empty list admits any server, even a frame without a serverId. Once the list has entries,
    // a frame without a serverId is dropped just like one from a server not listed.
    std::vector<std::string> servers;
    // The id before the slash is the channel, not the author, since replies are posted to it. For
    // commands, both slashes of "//x" go and the name is "x"; the IRC codec removes one and keeps
    // "/x".
    std::string described;
  } cases[] = {
      {"text", created(text).dump(), {}, "m1 c1/u1 Text(hello)"},
      {"welcome", welcome.dump(), {}, "welcome"},
      {"other event",
       json{{"t", "ChatMessageUpdated"}, {"d", {{"message", text}}}}.dump(),
       {},
       "none"},
      {"listed server", created(text).dump(), {"s0", "s1"}, "m1 c1/u1 Text(hello)"},
      {"unlisted server", created(text, "s2").dump(), {"s1"}, "none"},
      {"no server, listed servers", created(text, nullptr).dump(), {"s1"}, "none"},
      {"no server, any server", created(text, nullptr).dump(), {}, "m1 c1/u1 Text(hello)"},
      {"the bot's own", created(with({{"createdBy", "bot"}})).dump(), {}, "none"},
      {"empty content", created(with({{"content", ""}})).dump(), {}, "none"},
      {"number content", created(with({{"content", 5}})).dump(), {}, "none"},
      {"command",
       created(with({{"content", "/help me  now"}})).dump(),
       {},
       "m1 c1/u1 Command { name: help, args: [me, now] }"},
      {"two slashes",
       created(with({{"content", "//x"}})).dump(),
       {},
       "m1 c1/u1 Command { name: x, args: [] }"},
      {"slash alone",
       created(with({{"content", "/"}})).dump(),
       {},
       "m1 c1/u1 Command { name: , args: [] }"},
      {"bang", created(with({{"content", "!help"}})).dump(), {}, "m1 c1/u1 Text(!help)"},
      {"mention",
       created(with({{"mentions", {{"users", {{{"id", "bot"}}}}}}})).dump(),
       {},
       "m1 c1/u1 Text(hello) mentioned"},
      {"no ids", created(json{{"content", "x"}, {"createdBy", "u1"}}).dump(), {}, " /u1 Text(x)"},
      {"not json", "nope", {}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(guilded_frame_of(c.frame, "bot", c.servers)), c.described) << c.name;
  }
  // The plain message once more, for the fields that describe() leaves out. The author's id is
  // expected under two metadata keys.
  auto message = guilded_frame_of(created(text).dump(), "bot", {}).message;
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->is_group);
  EXPECT_EQ(std::get<std::string>(message->metadata.at("server_id")), "s1");
  EXPECT_EQ(std::get<std::string>(message->metadata.at("created_by")), "u1");
  EXPECT_EQ(std::get<std::string>(message->metadata.at(std::string(kMetaSenderUserId))), "u1");
}

class FakeGuilded {
 public:
  // The handler reads these answers through `this` when a request comes in, so a test can change
  // them between two calls, as the 403 case does after its first posts. For the same reason the
  // object has to stay where it was built.
  int me_status = 200;
  std::string me_answer = R"({"user":{"id":"bot"}})";
  int post_status = 200;

  FakeGuilded()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          if (request.target == "/api/v1/users/@me") {
            c.respond(me_status, "", me_answer);
          } else if (request.method == "POST") {
            // A refusal carries a plain text body, which the adapter is expected to quote at the
            // end of its error.
            c.respond(post_status, "", post_status == 200 ? "{}" : "no access");
          } else {
            c.respond(404, "", "");
          }
        }) {}

  GuildedSettings settings(const FakeWebSocketServer* gateway = nullptr) const {
    GuildedSettings settings;
    settings.api_base = server_.url("/api/v1");
    // Without a gateway the URL points at a loopback port where no server of the test listens, so
    // connecting fails at once and the retry path runs.
    settings.gateway_url = gateway ? gateway->url("/websocket/v1") : "ws://127.0.0.1:1/";
    // Shortens the waits between connection attempts; the expected log lines still speak of 1s and
    // 2s.
    settings.backoff_unit = 20ms;
    settings.request_timeout = 5s;
    return settings;
  }
  std::vector<std::pair<std::string, std::string>> posted() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : server_.requests()) {
      // The target is kept as requested, with its /api/v1 prefix. A post whose body is not JSON or
      // has no "content" throws here and so fails the test.
      if (r.method == "POST") out.emplace_back(r.target, json::parse(r.body).at("content"));
    }
    return out;
  }

 private:
  // Declared last, so the answers above are set before the server can call the handler, and the
  // server is gone before they are.
  FakeHttpServer server_;
};

TEST(GuildedLoop, MessagesArriveAndAClosedSocketIsReopened) {
  FakeGuilded guilded;
  std::atomic<int> connections{0};
  FakeWebSocketServer gateway([&](FakeWebSocketServer::Connection& c) {
    // The handler runs once per connection: the first gets the welcome, one message and a close, a
    // later one a second message. Receiving m2 therefore proves that the socket was opened again.
    if (connections++ == 0) {
      c.send_text(R"({"op":1,"d":{"heartbeatIntervalMs":22500}})");
      // The message content echoes the Authorization header of the handshake, so the text "Bearer
      // tok" received below shows that the token was sent, and in which form.
      c.send_text(created({{"id", "m1"},
                           {"channelId", "c1"},
                           {"createdBy", "u1"},
                           {"content", c.header("Authorization")}})
                      .dump());
      // 1000 is the normal closure code: even an orderly close by the server has to lead to a
      // reconnect.
      c.close(1000);
      return;
    }
    c.send_text(
        created({{"id", "m2"}, {"channelId", "c1"}, {"createdBy", "u1"}, {"content", "again"}})
            .dump());
    // Keeps the second socket open until the client leaves, so that the stop below meets a live
    // connection and not a retry.
    while (c.read_text(10s)) {
    }
  });
  base::LogCapture logs;
  GuildedAdapter adapter(extensions::SecretText("tok"), {}, guilded.settings(&gateway));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto message = (*stream)->recv(10s);
    ASSERT_TRUE(message) << i;
    got.push_back(message->platform_message_id + " " + content_debug_text(message->content));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"m1 Text(Bearer tok)", "m2 Text(again)"}));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Guilded adapter authenticated as bot bot"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Guilded: received welcome event"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Guilded WS received close frame"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Guilded: reconnecting in 1s"));
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s)) << "the stream ends after stop";
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Guilded adapter shutting down"));
  // This line belongs to a stop during the wait between attempts, as the next test shows; a stop
  // on an open socket logs the shutdown alone.
  EXPECT_FALSE(logs.contains(base::LogLevel::info, "Guilded WebSocket loop stopped"));
}

TEST(GuildedAdapterStart, ARefusedTokenFailsAndAnAnswerWithoutIdNamesTheBotUnknown) {
  {
    FakeGuilded guilded;
    // The token is checked over REST inside start(), so a refusal comes back as its error and no
    // stream is made.
    guilded.me_status = 401;
    GuildedAdapter adapter(extensions::SecretText("tok"), {}, guilded.settings());
    auto started = adapter.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "Guilded authentication failed");
  }
  {
    FakeGuilded guilded;
    // A 200 answer without an id still counts as authenticated; only the name in the log falls
    // back to "unknown".
    guilded.me_answer = R"({"user":{}})";
    base::LogCapture logs;
    GuildedAdapter adapter(extensions::SecretText("tok"), {}, guilded.settings());
    auto stream = adapter.start();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(
        logs.contains(base::LogLevel::info, "Guilded adapter authenticated as bot unknown"));
    // No gateway: the loop retries until the stop, which ends it after its wait.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The 2s line appears after a second failed attempt, so this waits until the loop has retried
    // with a longer pause. The deadline keeps a loop that stays silent from hanging the test.
    while (!logs.contains(base::LogLevel::warn, ", retrying in 2s") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Guilded: WebSocket connection failed: "));
    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE((*stream)->recv(10s));
    EXPECT_TRUE(logs.contains(base::LogLevel::info, "Guilded WebSocket loop stopped"));
  }
}

TEST(GuildedAdapterSend, RepliesArePostedIntoTheChannelInPiecesAndAFailureSaysWhy) {
  FakeGuilded guilded;
  GuildedAdapter adapter(extensions::SecretText("tok"), {}, guilded.settings());
  ChannelUser channel{"C", "u1", std::nullopt};
  // 4000 characters are the most that fit one post. The next text of 4001 needs two, which takes
  // the total from 1 to 3.
  ASSERT_TRUE(adapter.send(channel, ChannelContent::text(std::string(4000, 'a'))));
  EXPECT_EQ(guilded.posted().size(), 1u);
  ASSERT_TRUE(adapter.send(channel, ChannelContent::text(std::string(4001, 'b'))));
  EXPECT_EQ(guilded.posted().size(), 3u);
  // The thread id "t" leaves no trace in the target: the reply goes to the same channel endpoint
  // as a plain send, and an image is replaced by a fixed text.
  ASSERT_TRUE(adapter.send_in_thread(channel, ChannelContent{ChannelContent::Image{"u", {}}}, "t"));
  EXPECT_EQ(guilded.posted().back(), std::make_pair(std::string("/api/v1/channels/C/messages"),
                                                    std::string("(Unsupported content type)")));
  guilded.post_status = 403;
  auto failed = adapter.send(channel, ChannelContent::text("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Guilded API error 403 Forbidden: no access");
}

}  // namespace
}  // namespace velmiros::channels
