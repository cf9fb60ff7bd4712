// The Mattermost adapter against a loopback fake of its REST API and event socket: the reading of
// "posted" events (a table of frames), the token check, the socket's challenge frame and reconnect,
// and the posts of replies, a refused one reported as a failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/mattermost/mattermost_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// A "posted" event frame around a post.
json posted(json post, json data = json::object()) {
  // The post goes in as a string of JSON, not as a nested object, so the parser has to decode
  // twice. The last two rows of the table below break that second step, with a bare object and
  // with the text "{oops", and both are dropped.
  data["post"] = post.dump();
  return json{{"event", "posted"}, {"data", data}};
}

// Flattens a message to one line so that a table row compares it whole. The thread, mention and
// sender parts are added only when present, so a row that leaves one out also asserts that it is
// absent, and "none" stands for a dropped event.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  std::string out = m->platform_message_id + " " + m->sender.platform_id + "/" +
                    m->sender.display_name + " " + content_debug_text(m->content) +
                    (m->is_group ? " group" : " direct");
  if (m->thread_id) out += " thread=" + *m->thread_id;
  if (m->metadata.contains("was_mentioned")) out += " mentioned";
  if (auto it = m->metadata.find(kMetaSenderUserId); it != m->metadata.end()) {
    // std::get throws if the value is stored as another type than a string, which fails the test
    // instead of printing something misleading.
    out += " by=" + std::get<std::string>(it->second);
  }
  return out;
}

TEST(MattermostEvent, PostedEventsBecomeMessagesAndEverythingElseIsDropped) {
  const json post{{"id", "p1"}, {"user_id", "u1"}, {"channel_id", "c1"}, {"message", "hello"}};
  // Works on a copy, so the base post stays the same for every row.
  auto with = [&](const char* key, json value) {
    json copy = post;
    copy[key] = value;
    return copy;
  };
  // An empty allowed list lets every channel through; a filled one must contain the post's
  // channel_id.
  struct Case {
    const char* name;
    json event;
    std::vector<std::string> allowed;
    std::string expected;
  };
  // The sender's platform_id is the channel, c1, because replies are addressed there; the author
  // goes into the metadata and is also the display name when sender_name is missing. Only channel
  // type "D" makes a message direct, so a missing type counts as a group. An empty root_id is the
  // same as no thread. The mentions field is itself a string of JSON. A command needs the slash as
  // first character, and two spaces between arguments do not make an empty one.
  const std::vector<Case> cases = {
      {"text",
       posted(post, {{"sender_name", "al"}, {"channel_type", "O"}}),
       {},
       "p1 c1/al Text(hello) group by=u1"},
      {"direct", posted(post, {{"channel_type", "D"}}), {}, "p1 c1/u1 Text(hello) direct by=u1"},
      {"no channel type", posted(post), {}, "p1 c1/u1 Text(hello) group by=u1"},
      {"thread", posted(with("root_id", "r1")), {}, "p1 c1/u1 Text(hello) group thread=r1 by=u1"},
      {"empty root", posted(with("root_id", "")), {}, "p1 c1/u1 Text(hello) group by=u1"},
      {"mention by id",
       posted(post, {{"mentions", R"(["bot"])"}}),
       {},
       "p1 c1/u1 Text(hello) group mentioned by=u1"},
      {"mention by name",
       posted(with("message", "hi @velbot")),
       {},
       "p1 c1/u1 Text(hi @velbot) group mentioned by=u1"},
      {"command",
       posted(with("message", "/deploy now  please")),
       {},
       "p1 c1/u1 Command { name: deploy, args: [now, please] } group by=u1"},
      {"lone slash",
       posted(with("message", "/")),
       {},
       "p1 c1/u1 Command { name: , args: [] } group by=u1"},
      {"slash later", posted(with("message", "hi /x")), {}, "p1 c1/u1 Text(hi /x) group by=u1"},
      {"own post", posted(with("user_id", "bot")), {}, "none"},
      {"empty message", posted(with("message", "")), {}, "none"},
      {"channel not allowed", posted(post), {"c2"}, "none"},
      {"channel allowed", posted(post), {"c2", "c1"}, "p1 c1/u1 Text(hello) group by=u1"},
      {"other event", json{{"event", "typing"}, {"data", {{"post", post.dump()}}}}, {}, "none"},
      {"post not text", json{{"event", "posted"}, {"data", {{"post", post}}}}, {}, "none"},
      {"post not json", json{{"event", "posted"}, {"data", {{"post", "{oops"}}}}, {}, "none"},
  };
  // The id decides which posts are the bot's own and is looked up in the mentions list; the name
  // is what "@velbot" in the text is matched against.
  const MattermostBot bot{"bot", "velbot"};
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_mattermost_event(c.event, bot, c.allowed)), c.expected) << c.name;
  }
  // Before the start knows the bot, no post counts as its own.
  EXPECT_EQ(describe(parse_mattermost_event(posted(with("user_id", "bot")), std::nullopt, {})),
            "p1 c1/bot Text(hello) group by=bot");
}

TEST(MattermostEvent, TheSocketAddressFollowsTheServerScheme) {
  EXPECT_EQ(mattermost_ws_url("https://mm.example"), "wss://mm.example/api/v4/websocket");
  EXPECT_EQ(mattermost_ws_url("http://mm.example:8065"), "ws://mm.example:8065/api/v4/websocket");
  EXPECT_EQ(mattermost_ws_url("mm.example"), "wss://mm.example/api/v4/websocket");
  EXPECT_EQ(mattermost_ws_url("HTTPS://mm"), "wss://HTTPS://mm/api/v4/websocket");
}

// The public fields are read when a request is answered, not at construction, so a test can change
// the outcome between two calls. The handler captures this, so the object has to stay where it was
// built. Keep rest_ as the last member: it is then constructed after the fields its handler reads
// and destroyed before them.
class FakeMattermost {
 public:
  int me_status = 200;
  std::string me = R"({"id":"bot","username":"velbot"})";
  int post_status = 201;

  FakeMattermost()
      : rest_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          if (request.target == "/api/v4/users/me") {
            c.respond(me_status, "", me);
          } else if (request.target == "/api/v4/posts") {
            // Only 201 counts as a created post here; with another status the body becomes the
            // text that the send test expects at the end of the error.
            c.respond(post_status, "", post_status == 201 ? "{}" : "no permission");
          } else {
            c.respond(200, "", "{}");
          }
        }) {}

  std::string url() const { return rest_.url(""); }
  // Lists the posts in order of arrival, refused ones included, because a request is recorded
  // whatever status it was answered with. A count of posts is therefore a count of attempts.
  std::vector<json> posts() const {
    std::vector<json> out;
    for (const auto& r : rest_.requests()) {
      if (r.target == "/api/v4/posts") out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::vector<FakeHttpServer::Request> requests() const { return rest_.requests(); }

 private:
  FakeHttpServer rest_;
};

MattermostSettings fast(std::string ws_url = {}) {
  MattermostSettings settings;
  settings.request_timeout = 5s;
  settings.ws_url = std::move(ws_url);
  // Shortens the real wait only. The log still counts in seconds, which is why the reconnect test
  // looks for "reconnecting in 1s" after a wait of about 10ms.
  settings.backoff_unit = 10ms;
  return settings;
}

TEST(MattermostSocket, TheChallengeCarriesTheTokenAndPostsOfOthersArriveAcrossAReconnect) {
  FakeMattermost mm;
  std::mutex mutex;
  std::vector<std::string> challenges;
  std::atomic<int> connections{0};
  FakeWebSocketServer events([&](FakeWebSocketServer::Connection& c) {
    auto challenge = c.read_text();
    {
      std::lock_guard lock(mutex);
      // A connection that sends no text frame is recorded as an empty string, so the count of
      // challenges stays equal to the count of connections.
      challenges.push_back(challenge.value_or(""));
    }
    // The first connection sees 0 and plays the faulty script; later ones see 1 or more and take
    // the good path below.
    if (connections++ == 0) {
      // Neither the FAIL answer nor the frame that is not JSON may end the reading, since p1 comes
      // after both on the same connection. The post p0 is by the bot itself; if it were let
      // through, it would arrive first and the check on p1 would fail.
      c.send_text(R"({"status":"FAIL","seq_reply":1})");
      c.send_text("not json");
      c.send_text(
          posted({{"id", "p0"}, {"user_id", "bot"}, {"channel_id", "c1"}, {"message", "own"}})
              .dump());
      c.send_text(
          posted({{"id", "p1"}, {"user_id", "u1"}, {"channel_id", "c1"}, {"message", "first"}})
              .dump());
      c.drop();
      return;
    }
    c.send_text(R"({"status":"OK","seq_reply":1})");
    c.send_text(
        posted({{"id", "p2"}, {"user_id", "u1"}, {"channel_id", "c1"}, {"message", "second"}})
            .dump());
    // Holds the second connection open until the adapter closes it or 10s pass without a frame.
    // Returning at once would make the adapter connect a third time and break the count of two
    // challenges.
    while (c.read_text(10s)) {
    }
  });
  // Must exist before start(), because the "authenticated as" line is logged during it.
  base::LogCapture logs;
  MattermostAdapter adapter(mm.url() + "//", extensions::SecretText("tok"), {},
                            fast(events.url("/api/v4/websocket")));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  auto first = (*stream)->recv(10s);
  auto second = (*stream)->recv(10s);
  EXPECT_EQ(describe(first ? std::optional(*first) : std::nullopt),
            "p1 c1/u1 Text(first) group by=u1");
  EXPECT_EQ(describe(second ? std::optional(*second) : std::nullopt),
            "p2 c1/u1 Text(second) group by=u1");
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_EQ(
        json::parse(challenges[0]),
        (json{{"action", "authentication_challenge"}, {"data", {{"token", "tok"}}}, {"seq", 1}}));
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Mattermost authenticated as velbot (bot)"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Mattermost WebSocket auth response: FAIL"));
  EXPECT_TRUE(
      logs.contains(base::LogLevel::debug, "Mattermost WebSocket authentication successful"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Mattermost: reconnecting in 1s"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Mattermost adapter shutting down"));
  // The trailing slashes were dropped before any path was added.
  EXPECT_EQ(mm.requests().front().target, "/api/v4/users/me");
}

TEST(MattermostAdapterStart, ARefusedTokenFailsWithTheStatusAndBody) {
  FakeMattermost mm;
  mm.me_status = 401;
  mm.me = R"({"message":"invalid token"})";
  // The start has to fail on the users/me answer, so the socket address is only a placeholder and
  // plays no part in the expected error.
  MattermostAdapter adapter(mm.url(), extensions::SecretText("s3cret"), {},
                            fast("ws://127.0.0.1:1"));
  auto started = adapter.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            R"(Mattermost auth failed 401 Unauthorized: {"message":"invalid token"})");
  MattermostAdapter nowhere("", extensions::SecretText("tok"), {}, fast());
  EXPECT_FALSE(nowhere.start());
}

TEST(MattermostAdapterSend, RepliesArePostedInPiecesAndARefusedPostIsAFailure) {
  FakeMattermost mm;
  MattermostAdapter adapter(mm.url(), extensions::SecretText("tok"), {}, fast());
  ChannelUser channel{"c1", "al", std::nullopt};
  // 16383 * 2 + 5 characters are cut into pieces of 16383, 16383 and 5. With the file reply after
  // them, which becomes a fixed notice, that makes the four posts counted below.
  ASSERT_TRUE(adapter.send(channel, ChannelContent::text(std::string(16383 * 2 + 5, 'a'))));
  ASSERT_TRUE(
      adapter.send_in_thread(channel, ChannelContent{ChannelContent::File{"u", "f"}}, "r1"));
  auto posts = mm.posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].at("message").get<std::string>().size(), 16383u);
  EXPECT_EQ(posts[1].at("message").get<std::string>().size(), 16383u);
  EXPECT_EQ(posts[2].at("message").get<std::string>().size(), 5u);
  EXPECT_FALSE(posts[0].contains("root_id"));
  EXPECT_EQ(
      posts[3],
      (json{{"channel_id", "c1"}, {"message", "(Unsupported content type)"}, {"root_id", "r1"}}));

  mm.post_status = 403;
  base::LogCapture logs;
  // One character over the limit would need two posts. The first is refused and ends the send, so
  // the total goes from 4 to 5 and not to 6.
  auto refused = adapter.send(channel, ChannelContent::text(std::string(16383 + 1, 'b')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Mattermost sendMessage failed 403 Forbidden: no permission");
  EXPECT_EQ(mm.posts().size(), 5u);  // the second piece is not tried
  auto in_thread = adapter.send_in_thread(channel, ChannelContent::text("x"), "r1");
  ASSERT_FALSE(in_thread);
  EXPECT_EQ(in_thread.error().text(),
            "Mattermost send_in_thread failed 403 Forbidden: no permission");
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "Mattermost sendMessage failed 403 Forbidden: no permission"));

  // The fake answers typing requests with 200 whatever post_status says, so this succeeds although
  // posts are still being refused.
  ASSERT_TRUE(adapter.send_typing(channel));
  EXPECT_EQ(json::parse(mm.requests().back().body), (json{{"channel_id", "c1"}}));
  EXPECT_EQ(mm.requests().back().target, "/api/v4/users/me/typing");
}

}  // namespace
}  // namespace velmiros::channels
