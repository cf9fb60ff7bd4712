// The Webex adapter: event frames and fetched messages as tables, then the adapter against
// loopback fakes of the REST API and the event WebSocket: a post fetched and delivered, a failed
// fetch, a closed socket reopened, a stop; the start's answers and the replies posted in pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/webex/webex_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// A null argument leaves its whole part out of the frame, while an empty string stays in as an
// empty id. The table needs both, as they are different cases for the reader.
json activity(std::string verb, json actor, json object, json target) {
  json a = {{"verb", verb}};
  if (!actor.is_null()) a["actor"] = {{"id", actor}};
  if (!object.is_null()) a["object"] = {{"id", object}};
  if (!target.is_null()) a["target"] = {{"id", target}};
  return {{"data", {{"activity", a}}}};
}

// An empty list of rooms allows any room, and then a post without a room passes with an empty room
// id. With a list, the same post is refused because it matches none of the rooms. The verb is
// compared with its case, and broken JSON gives nothing and does not throw.
TEST(WebexFrames, OnlyPostsOfOthersInAllowedRoomsAreFetched) {
  struct Case {
    std::string name;
    std::string frame;
    std::vector<std::string> rooms;
    std::string post;
  } cases[] = {
      {"post", activity("post", "p1", "m1", "r1").dump(), {}, "m1@r1"},
      {"other verb", activity("share", "p1", "m1", "r1").dump(), {}, "none"},
      {"verb in another case", activity("Post", "p1", "m1", "r1").dump(), {}, "none"},
      {"the bot's own", activity("post", "bot", "m1", "r1").dump(), {}, "none"},
      {"no message id", activity("post", "p1", nullptr, "r1").dump(), {}, "none"},
      {"empty message id", activity("post", "p1", "", "r1").dump(), {}, "none"},
      {"no room, any room", activity("post", "p1", "m1", nullptr).dump(), {}, "m1@"},
      {"no room, listed rooms", activity("post", "p1", "m1", nullptr).dump(), {"r1"}, "none"},
      {"listed room", activity("post", "p1", "m1", "r1").dump(), {"r0", "r1"}, "m1@r1"},
      {"unlisted room", activity("post", "p1", "m1", "r2").dump(), {"r1"}, "none"},
      {"not json", "{oops", {}, "none"},
      {"no activity", R"({"data":{}})", {}, "none"},
  };
  for (const auto& c : cases) {
    auto post = webex_post_of(c.frame, "bot", c.rooms);
    EXPECT_EQ(post ? post->message_id + "@" + post->room_id : "none", c.post) << c.name;
  }
}

TEST(WebexFrames, AFetchedMessageIsAnsweredInItsRoomAndNamesItsSender) {
  // The room named by the event is only a fallback: "r9" in the fetched message wins over it, and
  // the rows without a roomId end up in "activity-room".
  WebexPost post{"m1", "activity-room"};
  struct Case {
    std::string name;
    // In these braces a list of pairs becomes a JSON object. The value {"p2", "bot"} holds plain
    // strings and not pairs, so it becomes an array, as the mention row needs.
    json fetched;
    std::string described;
  } cases[] = {
      {"full",
       {{"text", "hello"},
        {"personEmail", "al@x"},
        {"personId", "p1"},
        {"roomId", "r9"},
        {"roomType", "direct"}},
       "r9/al@x dm Text(hello) sender_id=p1"},
      {"defaults", {{"text", "hi"}}, "activity-room/unknown group Text(hi) sender_id="},
      {"command",
       {{"text", "/help me  now"}},
       "activity-room/unknown group "
       "Command { name: help, args: [me, now] }"
       " sender_id="},
      {"two slashes",
       {{"text", "//x"}},
       "activity-room/unknown group "
       "Command { name: x, args: [] } sender_id="},
      {"slash alone",
       {{"text", "/"}},
       "activity-room/unknown group "
       "Command { name: , args: [] } sender_id="},
      {"mention",
       {{"text", "bot hi"}, {"mentionedPeople", {"p2", "bot"}}},
       "activity-room/unknown group Text(bot hi) sender_id= mentioned"},
      {"empty text", {{"text", ""}}, "none"},
      {"no text", {{"personEmail", "al@x"}}, "none"},
      {"not an object", json::array(), "none"},
  };
  for (const auto& c : cases) {
    // The fetched message may lack anything but its text. The email falls back to "unknown", the
    // room type to a group and the sender's id to an empty string; without text, or with an empty
    // one, there is no message.
    auto message = webex_to_channel_message(c.fetched, post, "bot");
    std::string described = "none";
    if (message) {
      described = message->sender.platform_id + "/" + message->sender.display_name +
                  (message->is_group ? " group " : " dm ") + content_debug_text(message->content) +
                  " sender_id=" + std::get<std::string>(message->metadata.at("sender_id")) +
                  (message->metadata.contains(std::string(kMetaWasMentioned)) ? " mentioned" : "");
      // The id comes from the event's post, as none of the fetched rows has one.
      EXPECT_EQ(message->platform_message_id, "m1");
      EXPECT_EQ(message->channel, ChannelType::custom_named("webex"));
      EXPECT_EQ(std::get<std::string>(message->metadata.at(std::string(kMetaSenderEmail))),
                message->sender.display_name);
    }
    EXPECT_EQ(described, c.described) << c.name;
  }
}

// The REST side: the bot's identity, messages by id and the posts.
class FakeWebex {
 public:
  int me_status = 200;
  std::string me_answer = R"({"id":"bot","displayName":"Vel"})";
  int post_status = 200;

  // Knows a single message, m1. Any other id falls through to the 404 at the end, which is how a
  // test makes a fetch fail. The status fields are read at the moment of the answer.
  FakeWebex()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          if (request.target == "/v1/people/me") {
            c.respond(me_status, "", me_answer);
          } else if (request.target == "/v1/messages/m1") {
            c.respond(
                200, "",
                R"({"text":"hello agent","personEmail":"al@x","personId":"p1","roomId":"r1","roomType":"group"})");
          } else if (request.method == "POST" && request.target == "/v1/messages") {
            c.respond(post_status, "", post_status == 200 ? "{}" : "bad room");
          } else {
            c.respond(404, "", "");
          }
        }) {}

  // Without an event server the address points to port 1 of the loopback, where nothing is
  // expected to listen, so connecting fails and the retries can be watched.
  WebexSettings settings(const FakeWebSocketServer* events = nullptr) const {
    WebexSettings settings;
    settings.api_base = server_.url("/v1");
    settings.events_url = events ? events->url("/v1/apps/wx2/registrations") : "ws://127.0.0.1:1/";
    // The real waits are counted in units of 20ms here, although the log lines that the tests look
    // for still say "1s" and "2s".
    settings.backoff_unit = 20ms;
    settings.request_timeout = 5s;
    return settings;
  }
  // Refused posts are included, since the server lists a request whatever it answered. The last
  // test counts on that.
  std::vector<json> posted() const {
    std::vector<json> bodies;
    for (const auto& r : server_.requests()) {
      if (r.method == "POST") bodies.push_back(json::parse(r.body));
    }
    return bodies;
  }
  std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }

 private:
  FakeHttpServer server_;
};

TEST(WebexLoop, APostIsFetchedAndDeliveredAndAClosedSocketIsReopened) {
  FakeWebex webex;
  std::atomic<int> connections{0};
  std::mutex mutex;
  std::string authorization;
  FakeWebSocketServer events([&](FakeWebSocketServer::Connection& c) {
    // The handler runs once for a connection, and the number it had before the increment tells the
    // first, scripted one from those that follow.
    int n = connections++;
    {
      // The header is written by the handler and read by the test, so both sides take the lock.
      std::lock_guard lock(mutex);
      authorization = c.header("Authorization");
    }
    if (n == 0) {
      // This fetch gets a 404. It comes first to show that the loop logs the failure and goes on
      // to the next event.
      c.send_text(activity("post", "p1", "missing", "r1").dump());
      // The same message id as the good post below, but by the bot itself. If it were fetched, the
      // count at the end would be 3 and not 2.
      c.send_text(activity("post", "bot", "m1", "r1").dump());
      c.send_text(activity("post", "p1", "m1", "r1").dump());
      // A normal close right after the frames. The events already sent must still be handled, and
      // a new connection opened.
      c.close(1000);
      return;
    }
    // Keeps later connections open, so that the stop finds a live socket and there is no third
    // connection.
    while (c.read_text(10s)) {
    }
  });
  base::LogCapture logs;
  WebexAdapter adapter(extensions::SecretText("tok"), {}, webex.settings(&events));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  // The id from the login is what the loop compares an event's actor with.
  EXPECT_EQ(adapter.bot_id().get(), "bot");
  // The first message to arrive is m1: neither the failed fetch nor the bot's own post put
  // anything into the stream.
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->sender.platform_id, "r1");
  EXPECT_EQ(content_debug_text(message->content), "Text(hello agent)");
  EXPECT_EQ(std::get<std::string>(message->metadata.at(std::string(kMetaSenderUserId))), "p1");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(authorization, "Bearer tok");
  }

  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The delivery says nothing about the new connection, which comes only after the backoff, so it
  // is awaited separately.
  while (connections < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(connections, 2);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Webex adapter authenticated as Vel (bot)"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Webex: failed to fetch message missing"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Webex: reconnecting in 1s"));
  // Only the others' posts were fetched.
  int fetches = 0;
  for (const auto& r : webex.requests()) fetches += r.target.starts_with("/v1/messages/");
  // One for "missing" and one for the m1 of the other person.
  EXPECT_EQ(fetches, 2);

  // The server counts a connection from its own side, so the adapter gets a moment to reach its
  // read before it is stopped.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s)) << "the stream ends after stop";
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Webex adapter shutting down"));
  // A stop on an open socket ends the loop without this line. The next test, where the stop falls
  // between attempts, expects it.
  EXPECT_FALSE(logs.contains(base::LogLevel::info, "Webex WebSocket loop stopped"));
}

TEST(WebexLoop, AnUnreachableSocketIsRetriedAndAStopDuringTheWaitEndsTheLoop) {
  FakeWebex webex;
  base::LogCapture logs;
  WebexAdapter adapter(extensions::SecretText("tok"), {}, webex.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waiting for the second delay proves that there was more than one attempt and that the wait
  // grows between them.
  while (!logs.contains(base::LogLevel::warn, ", retrying in 2s") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Webex: WebSocket connection failed: "));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, ", retrying in 1s"));
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Webex WebSocket loop stopped"));
}

TEST(WebexAdapterStart, ARefusedTokenFailsAndAnEmptyIdentityTakesTheDefaults) {
  {
    FakeWebex webex;
    webex.me_status = 401;
    // The settings name no event server, and the start still fails with the login's text alone,
    // without a status: the socket is not reached.
    WebexAdapter adapter(extensions::SecretText("tok"), {}, webex.settings());
    auto started = adapter.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "Webex authentication failed");
  }
  {
    FakeWebex webex;
    // An empty object is accepted as a login. The id becomes "unknown" and the name a built-in
    // default, so only the HTTP status can refuse the token.
    webex.me_answer = "{}";
    base::LogCapture logs;
    WebexAdapter adapter(extensions::SecretText("tok"), {}, webex.settings());
    ASSERT_TRUE(adapter.start());
    EXPECT_TRUE(logs.contains(base::LogLevel::info,
                              "Webex adapter authenticated as VelmirOS Bot (unknown)"));
    EXPECT_TRUE(adapter.stop());
  }
}

TEST(WebexAdapterSend, RepliesArePostedIntoTheRoomInPiecesAndARefusalStopsThem) {
  FakeWebex webex;
  WebexAdapter adapter(extensions::SecretText("tok"), {}, webex.settings());
  ChannelUser room{"r1", "al@x", std::nullopt};
  // The limit is 7439 characters for a piece, so 15,000 are sent as 7439, 7439 and 122. The
  // adapter has not been started, as sending needs no event loop.
  ASSERT_TRUE(adapter.send(room, ChannelContent::text(std::string(15'000, 'a'))));
  auto posted = webex.posted();
  ASSERT_EQ(posted.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& body : posted) {
    EXPECT_EQ(body.at("roomId"), "r1");
    // Only the room and the text are sent.
    EXPECT_EQ(body.size(), 2u);
    sizes.push_back(body.at("text").get<std::string>().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{7439, 7439, 122}));
  ASSERT_TRUE(adapter.send(room, ChannelContent::text("")));
  // Empty text is still posted once, and content that cannot be sent becomes a fixed text. With
  // the three pieces that makes five posts.
  EXPECT_EQ(webex.posted().back().at("text"), "");
  ASSERT_TRUE(adapter.send(room, ChannelContent{ChannelContent::File{"u", "f"}}));
  EXPECT_EQ(webex.posted().back().at("text"), "(Unsupported content type)");
  std::size_t before = webex.requests().size();
  // Reports success without a request, so callers need not know that no typing sign is sent.
  ASSERT_TRUE(adapter.send_typing(room));
  EXPECT_EQ(webex.requests().size(), before);

  webex.post_status = 400;
  // 8000 characters would make two pieces, 7439 and 561. The first is refused and ends the call,
  // so the five earlier posts become six and not seven.
  auto failed = adapter.send(room, ChannelContent::text(std::string(8000, 'b')));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Webex API error 400 Bad Request: bad room");
  EXPECT_EQ(webex.posted().size(), 6u) << "the second piece is not posted";
}

}  // namespace
}  // namespace velmiros::channels
