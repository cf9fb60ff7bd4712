// The Rocket.Chat adapter against a loopback fake of its REST API: the rooms chosen, the history
// of each room read after the room's newest time (messages of others delivered, the account's own
// and empty ones left out and not moving the time), the credential check and the replies.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/rocketchat/rocketchat_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

class FakeRocketChat {
 public:
  int me_status = 200;
  std::string me = R"({"username":"velbot"})";
  int list_status = 200;
  // The middle entry has no _id and must be skipped, which is why the log later counts 2 channels
  // for a list of three.
  std::string list = R"({"channels":[{"_id":"r1"},{"name":"no id"},{"_id":"r2"}]})";
  int post_fail_at = 0;  // the post (1-based) answered 400; 0: none

  FakeRocketChat()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          const std::string& target = request.target;
          if (target == "/api/v1/me") {
            c.respond(me_status, "", me);
          } else if (target == "/api/v1/channels.list.joined?count=100") {
            // The target must match with its count parameter; a list asked in another way falls
            // through to the 500 at the end.
            c.respond(list_status, "", list);
          } else if (target.starts_with("/api/v1/channels.history?roomId=r1&")) {
            std::lock_guard lock(mutex_);
            c.respond(200, "", history.dump());
            // A history is served once and then emptied, so a later poll brings nothing new. The
            // oldest time in that poll must come from what the adapter remembered of the first
            // answer.
            history = json{{"messages", json::array()}};
          } else if (target.starts_with("/api/v1/channels.history?roomId=")) {
            // Reached for rooms other than r1, because the more specific test stands first. The
            // "&" in that test keeps an id that merely begins with r1 from matching.
            c.respond(404, "", "{}");
          } else if (target == "/api/v1/chat.sendMessage") {
            int n = ++posts_;
            c.respond(n == post_fail_at ? 400 : 200, "", n == post_fail_at ? "bad" : "{}");
          } else {
            c.respond(500, "", "{}");
          }
        }) {}

  void set_history(json messages) {
    std::lock_guard lock(mutex_);
    history = json{{"messages", std::move(messages)}};
  }
  std::string url() const { return server_.url(""); }
  std::vector<FakeHttpServer::Request> requests_to(std::string_view prefix) const {
    std::vector<FakeHttpServer::Request> out;
    for (const auto& r : server_.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  json history = json{{"messages", json::array()}};
  std::atomic<int> posts_{0};
  // Declared last so that the lock, the history and the counter exist before the handler can run
  // and are destroyed after the server.
  FakeHttpServer server_;
};

RocketChatSettings fast() {
  RocketChatSettings settings;
  settings.request_timeout = 5s;
  settings.poll_interval = 20ms;
  return settings;
}

// The text is a json value so that a test can pass something other than a string. The user id is
// made from the name, so the bot's own message carries id-velbot and not the configured uid-bot:
// the adapter has to recognise it by the username that the identity answer gave.
json message(std::string id, std::string ts, std::string username, json msg) {
  return json{{"_id", id},
              {"ts", ts},
              {"msg", msg},
              {"u", {{"_id", "id-" + username}, {"username", username}}}};
}

// The sender's user id is read with at, which throws when the key is absent, so each delivered
// message has to carry one.
std::string describe(const ChannelMessage& m) {
  std::string out = m.platform_message_id + " " + m.sender.platform_id + "/" +
                    m.sender.display_name + " " + content_debug_text(m.content);
  if (m.thread_id) out += " thread=" + *m.thread_id;
  if (m.metadata.contains("was_mentioned")) out += " mentioned";
  out += " by=" + std::get<std::string>(m.metadata.at(std::string(kMetaSenderUserId)));
  return out;
}

TEST(RocketChatPoll, NewMessagesOfOthersArriveAndOnlyTheyMoveTheRoomsTime) {
  FakeRocketChat rc;
  json threaded = message("m6", "2030-01-01T00:00:06.000Z", "al", "in a thread");
  threaded["tmid"] = "m1";
  json mentioning = message("m7", "2030-01-01T00:00:02.000Z", "bo", "hey you");
  mentioning["mentions"] = json::array({{{"_id", "uid-bot"}, {"username", "velbot"}}});
  // Six of the nine are delivered. m2 is the account's own, m3 is empty and m4 is not text; they
  // hold the three latest times, 09, 08 and 07, so a time taken from them would be noticed. The
  // newest delivered is m6 at 06, which is neither last in the list nor followed by rising times,
  // so the room's time must be a maximum and not the last one read.
  rc.set_history(json::array({
      message("m1", "2030-01-01T00:00:01.000Z", "al", "hello"),
      message("m2", "2030-01-01T00:00:09.000Z", "velbot", "own, later"),
      message("m3", "2030-01-01T00:00:08.000Z", "al", ""),
      message("m4", "2030-01-01T00:00:07.000Z", "al", 7),
      message("m5", "2030-01-01T00:00:03.000Z", "al", "/a\tb c"),
      threaded,
      mentioning,
      message("m8", "2030-01-01T00:00:04.000Z", "al", "ping @velbot"),
      message("m9", "2030-01-01T00:00:05.000Z", "al", "/deploy prod  now"),
  }));
  base::LogCapture logs;
  RocketChatAdapter adapter(rc.url() + "//", extensions::SecretText("tok"), "uid-bot", {}, fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    auto m = (*stream)->recv(10s);
    ASSERT_TRUE(m);
    got.push_back(describe(*m));
  }
  // Commands are split at spaces alone: in "/a\tb c" the tab stays inside the name. m7 counts as a
  // mention through its mentions list and m8 through the @velbot in its text.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "m1 r1/al Text(hello) by=id-al",
                     "m5 r1/al Command { name: a\tb, args: [c] } by=id-al",
                     "m6 r1/al Text(in a thread) thread=m1 by=id-al",
                     "m7 r1/bo Text(hey you) mentioned by=id-bo",
                     "m8 r1/al Text(ping @velbot) mentioned by=id-al",
                     "m9 r1/al Command { name: deploy, args: [prod, now] } by=id-al",
                 }));
  // The next poll asks from the newest message taken, not from the account's own later one.
  for (int i = 0; i < 200; ++i) {
    auto polls = rc.requests_to("/api/v1/channels.history?roomId=r1&");
    if (polls.size() >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  auto polls = rc.requests_to("/api/v1/channels.history?roomId=r1&");
  ASSERT_GE(polls.size(), 2u);
  // The first poll asks from the adapter's own start time, of which the test can know just the
  // century and the encoded +00:00 offset. The second repeats the ts of m6 as the server wrote it,
  // with its Z.
  EXPECT_NE(polls[0].target.find("&oldest=20"), std::string::npos) << polls[0].target;
  EXPECT_NE(polls[0].target.find("%2B00%3A00&count=50"), std::string::npos) << polls[0].target;
  EXPECT_EQ(polls[1].target,
            "/api/v1/channels.history?roomId=r1&oldest=2030-01-01T00%3A00%3A06.000Z&count=50");
  EXPECT_EQ(polls[0].header("X-Auth-Token"), "tok");
  EXPECT_EQ(polls[0].header("X-User-Id"), "uid-bot");
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Rocket.Chat adapter authenticated as velbot"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Rocket.Chat: polling 2 channel(s)"));
  // The failing r2 is logged while r1 goes on being polled.
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "Rocket.Chat: history fetch returned 404 Not Found for r2"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Rocket.Chat adapter shutting down"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Rocket.Chat polling loop stopped"));
}

TEST(RocketChatPoll, ListedRoomsNeedNoRoomListAndAnUnusableListEndsTheStream) {
  FakeRocketChat rc;
  {
    // With a room given, the list request is not made at all. The 100ms sleep leaves time for
    // several polls at the 20ms interval, and the braces end this adapter before the list answer
    // is changed.
    RocketChatAdapter adapter(rc.url(), extensions::SecretText("tok"), "uid", {"r1"}, fast());
    ASSERT_TRUE(adapter.start());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(adapter.stop());
  }
  EXPECT_TRUE(rc.requests_to("/api/v1/channels.list").empty());
  EXPECT_FALSE(rc.requests_to("/api/v1/channels.history?roomId=r1&").empty());

  rc.list_status = 403;
  rc.list = R"({"success":false,"error":"unauthorized"})";
  base::LogCapture logs;
  RocketChatAdapter adapter(rc.url(), extensions::SecretText("tok"), "uid", {}, fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // Nobody calls stop here; the stream ends because no room is left to poll. The start itself
  // still succeeds, so an unusable list shows up in the log and the ended stream, not as a start
  // error.
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Rocket.Chat: no channels to poll"));
}

TEST(RocketChatAdapterStart, ARefusedTokenFailsAndAnAnswerWithoutUsernameNamesTheAccountUnknown) {
  FakeRocketChat rc;
  rc.me_status = 401;
  RocketChatAdapter refused(rc.url(), extensions::SecretText("tok"), "uid", {}, fast());
  auto started = refused.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Rocket.Chat authentication failed");
  // The prefix covers both the room list and the histories, so neither may be requested after a
  // refused token.
  EXPECT_TRUE(rc.requests_to("/api/v1/channels").empty());

  rc.me_status = 200;
  rc.me = "{}";
  base::LogCapture logs;
  RocketChatAdapter adapter(rc.url(), extensions::SecretText("tok"), "uid", {"r1"}, fast());
  ASSERT_TRUE(adapter.start());
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Rocket.Chat adapter authenticated as unknown"));
  EXPECT_TRUE(adapter.stop());
}

TEST(RocketChatAdapterSend, RepliesArePostedInPiecesUntilTheFirstRefusal) {
  FakeRocketChat rc;
  RocketChatAdapter adapter(rc.url(), extensions::SecretText("tok"), "uid", {}, fast());
  ChannelUser room{"r1", "al", std::nullopt};
  ASSERT_TRUE(adapter.send(room, ChannelContent{ChannelContent::Image{"u", "c"}}));
  auto posts = rc.requests_to("/api/v1/chat.sendMessage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body),
            (json{{"message", {{"rid", "r1"}, {"msg", "(Unsupported content type)"}}}}));

  // The notice for the image was post 1. The 9000 characters split into 4096, 4096 and 808, so the
  // refusal at post 3 hits the second piece and the remaining 808 are not sent, leaving three
  // posts in total.
  rc.post_fail_at = 3;
  auto refused = adapter.send(room, ChannelContent::text(std::string(9000, 'a')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Rocket.Chat API error 400 Bad Request: bad");
  posts = rc.requests_to("/api/v1/chat.sendMessage");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(json::parse(posts[1].body).at("message").at("msg").get<std::string>().size(), 4096u);
}

TEST(RocketChatTime, TheStartTimeIsWrittenWithANumericOffsetAndTheFractionItNeeds) {
  using std::chrono::system_clock;
  // The fraction is written with 0, 3, 6 or 9 digits, whichever is the shortest that loses
  // nothing: 1500us is 1.5ms and needs six, giving .001500. The offset is +00:00 and not Z, the
  // form seen encoded in the first history request.
  const auto base = system_clock::from_time_t(1'893'456'000);  // 2030-01-01T00:00:00Z
  EXPECT_EQ(rocketchat_time_text(base), "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(rocketchat_time_text(base + 120ms), "2030-01-01T00:00:00.120+00:00");
  EXPECT_EQ(rocketchat_time_text(base + 1500us), "2030-01-01T00:00:00.001500+00:00");
  EXPECT_EQ(rocketchat_time_text(base + 7ns), "2030-01-01T00:00:00.000000007+00:00");
}

}  // namespace
}  // namespace velmiros::channels
