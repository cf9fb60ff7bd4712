// The Gitter adapter: stream lines as a table, then the adapter against a loopback fake of the
// REST and streaming APIs (plain HTTP, a close-delimited body written in pieces): the lines a
// body carries, a reconnect after the body ended, a refused stream, the start's answers and the
// replies posted into the room.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/gitter/gitter_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;

TEST(GitterLines, AMessageNeedsStringIdTextAndUsername) {
  struct Case {
    std::string line;
    std::string parsed;
  } cases[] = {
      {R"({"id":"1","text":"hi","fromUser":{"username":"al","displayName":"Al"}})", "1|hi|al|Al"},
      {R"({"id":"1","text":"hi","fromUser":{"username":"al"}})", "1|hi|al|al"},
      {R"({"id":"1","text":" hi ","fromUser":{"username":"al","displayName":7}})", "1| hi |al|al"},
      {R"({"id":"1","text":"","fromUser":{"username":"al"}})", "none"},
      {R"({"id":1,"text":"hi","fromUser":{"username":"al"}})", "none"},
      {R"({"id":"1","text":"hi"})", "none"},
      {R"({"id":"1","text":"hi","fromUser":"al"})", "none"},
      {R"(["id"])", "none"},
      {"not json", "none"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_gitter_message(c.line);
    std::string got = parsed ? parsed->id + "|" + parsed->text + "|" + parsed->username + "|" +
                                   parsed->display_name
                             : "none";
    EXPECT_EQ(got, c.parsed) << c.line;
  }
}

// A fake Gitter: the user and room lookups, the stream (each connection's body from `bodies`,
// one piece at a time, then closed; the last one repeated), and the posts.
class FakeGitter {
 public:
  std::vector<std::vector<std::string>> bodies;
  std::string user_answer = R"([{"username":"velbot"}])";
  int user_status = 200;
  int room_status = 200;
  int stream_status = 200;
  int post_status = 200;
  std::atomic<int> stream_connections{0};

  FakeGitter()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          serve(request, c);
        }) {}

  GitterSettings settings() const {
    GitterSettings settings;
    settings.api_base = server_.url("/api/v1");
    settings.stream_base = server_.url("/stream");
    settings.backoff_unit = 20ms;
    settings.request_timeout = 5s;
    return settings;
  }
  std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }
  std::vector<std::string> posted() const {
    std::vector<std::string> texts;
    for (const auto& r : server_.requests()) {
      if (r.method == "POST") texts.push_back(nlohmann::json::parse(r.body).at("text"));
    }
    return texts;
  }

 private:
  void serve(const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
    if (request.target == "/api/v1/user") {
      c.respond(user_status, "", user_answer);
    } else if (request.target == "/api/v1/rooms/room%201") {
      c.respond(room_status, "", R"({"name":"Lobby"})");
    } else if (request.target == "/stream/v1/rooms/room%201/chatMessages") {
      int n = stream_connections++;
      if (stream_status != 200) {
        c.respond(stream_status, "", "{}");
        return;
      }
      c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
      const auto& pieces = bodies.empty() ? std::vector<std::string>{}
                                          : bodies[std::min<std::size_t>(n, bodies.size() - 1)];
      for (const auto& piece : pieces) {
        if (!c.send(piece) || !c.pause(30ms)) return;
      }
      if (pieces.empty()) c.pause(10s);  // an idle stream, open until the test ends
    } else if (request.method == "POST" &&
               request.target == "/api/v1/rooms/room%201/chatMessages") {
      c.respond(post_status, "", post_status == 200 ? "{}" : "boom");
    } else {
      c.respond(404, "", "");
    }
  }

  FakeHttpServer server_;
};

std::string describe(const ChannelMessage& m) {
  return m.platform_message_id + " " + m.sender.platform_id + "/" + m.sender.display_name + " " +
         content_debug_text(m.content) +
         (m.metadata.contains(std::string(kMetaWasMentioned)) ? " mentioned" : "");
}

TEST(GitterStream, LinesOfEveryPieceBecomeMessagesAndABrokenBodyIsReopened) {
  FakeGitter gitter;
  gitter.bodies = {
      {R"({"id":"1","text":"hello @VelBot","fromUser":{"username":"alice","displayName":"Alice"}})"
       "\n   \n"
       R"({"id":"2","te)",
       R"(xt":"/ask  a   b","fromUser":{"username":"bob"}})"
       "\nnot json\n"
       R"({"id":"3","text":"","fromUser":{"username":"x"}})"
       "\n"
       R"({"id":"4","text":"mine","fromUser":{"username":"velbot"}})"
       "\n"
       R"({"id":"5","text":"caf)"
       "\xC3",
       "\xA9"
       R"(","fromUser":{"username":"carol","displayName":"velbot"}})"
       "\n"
       R"({"id":"6","text":"lost","fromUser":{"username":"dan"}})"},
      {R"({"id":"7","text":"again @velbots","fromUser":{"username":"dan"}})"
       "\n"}};
  base::LogCapture logs;
  GitterAdapter adapter(extensions::SecretText("tok"), "room 1", gitter.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto message = (*stream)->recv(10s);
    ASSERT_TRUE(message) << i;
    got.push_back(describe(*message));
    EXPECT_TRUE(message->is_group);
    EXPECT_EQ(std::get<std::string>(message->metadata.at("room_id")), "room 1");
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "1 alice/Alice Text(hello @VelBot) mentioned",
                     "2 bob/bob Command { name: ask, args: [a, b] }",
                     "5 carol/velbot Text(caf\xC3\xA9)",
                     "7 dan/dan Text(again @velbots)",
                 }));
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Gitter adapter authenticated as velbot in room Lobby"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info,
                            "Gitter: streaming connection established for room room 1"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Gitter: stream ended, reconnecting..."));
  for (const auto& request : gitter.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer tok") << request.target;
  }
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s)) << "the stream ends after stop";
}

TEST(GitterStream, ARefusedStreamIsRetriedWithGrowingPausesAndAStopEndsTheLoop) {
  FakeGitter gitter;
  gitter.stream_status = 401;
  base::LogCapture logs;
  GitterAdapter adapter(extensions::SecretText("tok"), "room 1", gitter.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (gitter.stream_connections < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(gitter.stream_connections, 3);
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Gitter: stream returned HTTP 401 Unauthorized"));
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  // The stop lands in a pause or in a request, whichever the loop was in.
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Gitter streaming loop stopped") ||
              logs.contains(base::LogLevel::info, "Gitter adapter shutting down"));
  const std::string established = "Gitter: streaming connection established for room room 1";
  EXPECT_FALSE(logs.contains(base::LogLevel::info, established));

  // A stream is open at its 2xx head, before any byte of its body; a stop while the body is
  // open ends the loop at once.
  FakeGitter idle;
  GitterAdapter open(extensions::SecretText("tok"), "room 1", idle.settings());
  auto open_stream = open.start();
  ASSERT_TRUE(open_stream);
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!logs.contains(base::LogLevel::info, established) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, established));
  ASSERT_TRUE(open.stop());
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE((*open_stream)->recv(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Gitter adapter shutting down"));
}

TEST(GitterAdapterStart, TheTokensUserNamesTheBotAndARefusalFailsTheStart) {
  {
    FakeGitter gitter;
    gitter.user_status = 401;
    GitterAdapter adapter(extensions::SecretText("tok"), "room 1", gitter.settings());
    auto started = adapter.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "Gitter auth failed (HTTP 401 Unauthorized)");
  }
  {
    // An object instead of the array names the bot "unknown"; a missing room does not stop it.
    FakeGitter gitter;
    gitter.user_answer = R"({"username":"velbot"})";
    gitter.room_status = 404;
    base::LogCapture logs;
    GitterAdapter adapter(extensions::SecretText("tok"), "room 1", gitter.settings());
    ASSERT_TRUE(adapter.start());
    EXPECT_TRUE(
        logs.contains(base::LogLevel::info, "Gitter adapter authenticated as unknown in room "));
    EXPECT_FALSE(logs.contains(base::LogLevel::info, "in room Lobby"));
    EXPECT_TRUE(adapter.stop());
  }
  {
    FakeGitter gitter;
    gitter.user_answer = "not json";
    GitterAdapter adapter(extensions::SecretText("tok"), "room 1", gitter.settings());
    auto started = adapter.start();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().text().find("parse error"), std::string::npos)
        << started.error().text();
  }
}

TEST(GitterAdapterSend, RepliesArePostedIntoTheRoomInPiecesAndAFailureSaysWhy) {
  FakeGitter gitter;
  GitterAdapter adapter(extensions::SecretText("tok"), "room 1", gitter.settings());
  ChannelUser anyone{"someone-else", "x", std::nullopt};
  ASSERT_TRUE(adapter.send(anyone, ChannelContent::text(std::string(4096, 'a'))));
  EXPECT_EQ(gitter.posted().size(), 1u);
  ASSERT_TRUE(adapter.send(anyone, ChannelContent::text(std::string(4097, 'b'))));
  EXPECT_EQ(gitter.posted().size(), 3u);
  ASSERT_TRUE(adapter.send(anyone, ChannelContent{ChannelContent::Location{1, 2}}));
  EXPECT_EQ(gitter.posted().back(), "(Unsupported content type)");
  EXPECT_TRUE(adapter.send_typing(anyone));

  gitter.post_status = 500;
  auto failed = adapter.send(anyone, ChannelContent::text("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Gitter API error 500 Internal Server Error: boom");
}

}  // namespace
}  // namespace velmiros::channels
