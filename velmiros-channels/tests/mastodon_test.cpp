// The Mastodon adapter against a loopback fake instance: mentions read from the user stream
// (events and data lines split across chunks, heartbeats and other events ignored), the fall-back
// to polling when the stream is refused (from the newest id seen, kept in a file across a
// restart), the reading of status HTML, the start's check, and replies: threads of 500-byte
// statuses, and a direct mention answered as a direct reply to its author.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <mutex>
#include <nlohmann/json.hpp>

#include "poll_stop_check.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/mastodon/mastodon_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// A fake instance serves a scripted event stream, a notification listing and a status endpoint to
// a real adapter, and the tests compare what comes out of the message stream and what the server
// recorded. A stream answered with 200 keeps the adapter on the stream; a refused one sends it to
// the listing, which is how the polling tests are set up. Notifications built by the helper derive
// their fields from two arguments: mention("10", "7", ...) yields status "s10", user name "u7" and
// a far account address. Parsing of notifications and HTML is also tested directly, without a
// server.
json mention(std::string id, std::string account, std::string content,
             std::string visibility = "public") {
  return {
      {"id", id},
      {"type", "mention"},
      {"account",
       {{"id", account}, {"username", "u" + account}, {"acct", "u" + account + "@far.example"}}},
      {"status", {{"id", "s" + id}, {"content", content}, {"visibility", visibility}}}};
}

class FakeInstance {
 public:
  // A listing answered only after this pause, and the listings asked for so far.
  std::chrono::milliseconds list_pause{0};
  // How long the first stream stays open after its chunks.
  std::chrono::milliseconds stream_hold{0};
  // Atomic, as the handler raises it while the stop test reads it from another thread.
  std::atomic<int> listings{0};
  int stream_status = 200;
  // Sent one by one on the first accepted stream; later streams do not repeat them.
  std::vector<std::string> stream_chunks;
  std::string verify_answer = R"({"id":"1","username":"vel"})";
  int verify_status = 200;
  int post_status = 200;

  FakeInstance()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          // A unique_lock rather than a lock_guard, because the streaming branch has to release it
          // before it starts to wait.
          std::unique_lock lock(mutex_);
          const std::string& target = request.target;
          if (target == "/api/v1/accounts/verify_credentials") {
            c.respond(verify_status, "", verify_answer);
          } else if (target == "/api/v1/streaming/user") {
            // With a status of 200 the first request gets the scripted stream and later ones an
            // empty answer that ends at once, so a reconnect brings no message twice. With another
            // status the counter is not touched and each request is refused.
            if (stream_status != 200 || streams_served_++ > 0) {
              c.respond(stream_status == 200 ? 200 : stream_status, "", "");
              return;
            }
            // The chunks are copied under the lock, which is then released: a stream may stay open
            // for seconds, and holding the mutex would block the other endpoints meanwhile.
            auto chunks = stream_chunks;
            lock.unlock();
            // The header is written by hand because the body has no known length; the end of the
            // connection marks the end of the stream.
            c.send(
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
            for (const auto& chunk : chunks) {
              c.send(chunk);
              // The gap keeps neighbouring chunks from being sent together, so the adapter gets to
              // see an event cut in the middle.
              c.pause(30ms);
            }
            c.pause(stream_hold);
          } else if (target.starts_with("/api/v1/notifications?types[]=mention&limit=30")) {
            // Raised before the pause, so a changed value means that a listing is in progress.
            ++listings;
            if (list_pause.count() > 0) c.pause(list_pause);
            // The scripted notifications go out with the first listing and later ones are empty,
            // whatever since_id says. Tests of the cursor therefore look at the request target,
            // not at what is delivered.
            c.respond(200, "", (polls_served_++ == 0 ? first_poll : json::array()).dump());
          } else if (target == "/api/v1/statuses") {
            // Refused posts are counted too. The number becomes the id of the new status, "p1",
            // "p2" and so on, which lets a test follow the reply chain.
            ++posts_;
            c.respond(
                post_status, "",
                post_status == 200 ? json{{"id", "p" + std::to_string(posts_)}}.dump() : "denied");
          } else {
            c.respond(404, "", "");
          }
        }) {}

  json first_poll = json::array();

  // The cursor path is passed by the restart test, which hands the same file to two adapters in
  // turn; the other tests leave it out.
  MastodonSettings settings(std::filesystem::path cursor = {}) const {
    MastodonSettings settings;
    settings.poll_interval = 20ms;
    settings.backoff_unit = 5ms;
    settings.request_timeout = 5s;
    settings.cursor_file = std::move(cursor);
    return settings;
  }
  // The base address ends in two slashes on purpose: the handler compares whole paths with a
  // single leading slash, so the adapter has to trim them or it would get 404.
  std::string url() const { return server_.url("//"); }
  std::vector<FakeHttpServer::Request> requests(std::string_view prefix) const {
    std::vector<FakeHttpServer::Request> out;
    for (auto& r : server_.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  int streams_served_ = 0;
  int polls_served_ = 0;
  int posts_ = 0;
  // Last member, so it stops before the counters, chunks and mutex used by its handler are
  // destroyed.
  FakeHttpServer server_;
};

// at() and get() throw when visibility is missing or not a string, so a message without it fails
// the test here.
std::string describe(const ChannelMessage& m) {
  return m.platform_message_id + " " + m.sender.platform_id + "/" + m.sender.display_name + " " +
         content_debug_text(m.content) + " " + std::get<std::string>(m.metadata.at("visibility"));
}

// Gives up at the first read that yields nothing within 10 s and returns what it has. A lost
// message thus appears as a shorter list in the comparison instead of a hang.
std::vector<std::string> take(MessageStream& stream, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    auto message = stream.recv(10s);
    if (!message) break;
    got.push_back(describe(*message));
  }
  return got;
}

TEST(MastodonStream, NotificationEventsArriveWhetherOrNotAChunkCutsThem) {
  FakeInstance instance;
  std::string first = "data: " + mention("10", "7", "<p>hello</p>").dump() + "\n";
  std::string second = "data: " + mention("11", "8", "<p>/help me</p>").dump() + "\n";
  // The second notification is cut inside its event name and again inside its JSON, and mixes CRLF
  // with LF. No blank line separates the first events, so each data line has to be paired with the
  // event line before it. What follows must give no message: an update event, a data line without
  // an event line of its own, a mention by account 1, which is the bot itself, and broken JSON.
  instance.stream_chunks = {
      ":thump\n",
      "event: notification\n" + first,
      "event: notifi",
      "cation\r\n" + second.substr(0, 20),
      second.substr(20),
      "event: update\ndata: " + mention("12", "7", "boost").dump() + "\n",
      "data: " + mention("13", "7", "no event line").dump() + "\n",
      "event: notification\ndata: " + mention("14", "1", "my own").dump() + "\n",
      "event: notification\ndata: {not json\n\n",
  };
  base::LogCapture logs;
  MastodonAdapter adapter(instance.url(), extensions::SecretText("tok"), instance.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(take(**stream, 2), (std::vector<std::string>{
                                   "s10 7/u7 Text(hello) public",
                                   "s11 8/u8 Command { name: help, args: [me] } public",
                               }));
  // After the second message four more chunks follow at 30 ms steps, about 120 ms in all, so this
  // wait covers the ones that must be ignored.
  EXPECT_FALSE((*stream)->recv(300ms));
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Mastodon adapter authenticated as @vel (id: 1)"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Mastodon: connected to SSE stream"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Mastodon polling loop stopped"));
  // A stream that opened and ended is opened again; it never falls back to polling.
  EXPECT_GE(instance.requests("/api/v1/streaming/user").size(), 2u);
  EXPECT_TRUE(instance.requests("/api/v1/notifications").empty());
  // Checked on all stream requests, so a reconnect must carry the token and the Accept header as
  // well.
  for (const auto& r : instance.requests("/api/v1/streaming/user")) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Accept"), "text/event-stream");
  }
}

TEST(MastodonPoll, ARefusedStreamFallsBackToPollingFromTheNewestIdAlsoAfterARestart) {
  test_support::TestDir dir;
  // The test does not create the "channels" directory itself, yet the restarted adapter has to
  // find the id stored under it.
  auto cursor = dir.path() / "channels" / "mastodon.txt";
  FakeInstance instance;
  instance.stream_status = 401;
  // Newest first, with a favourite at the end that gives no message. The cursor must become the
  // highest id, 30, and not that of the last entry read, 28.
  instance.first_poll = json::array({mention("30", "7", "third"),
                                     mention("29", "8", "second"),
                                     {{"id", "28"}, {"type", "favourite"}}});
  base::LogCapture logs;
  {
    // The inner scope destroys the first adapter before another one opens the same cursor file.
    MastodonAdapter adapter(instance.url(), extensions::SecretText("tok"),
                            instance.settings(cursor));
    auto stream = adapter.start();
    ASSERT_TRUE(stream);
    EXPECT_EQ(take(**stream, 2), (std::vector<std::string>{"s30 7/u7 Text(third) public",
                                                           "s29 8/u8 Text(second) public"}));
    // since_id can first show up in the second listing, so the test waits up to 2 s for it before
    // stopping.
    for (int i = 0; i < 200 && instance.requests("/api/v1/notifications").size() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(adapter.stop());
  }
  EXPECT_TRUE(
      logs.contains(base::LogLevel::warn,
                    "Mastodon SSE: non-success status 401 Unauthorized, falling back to polling"));
  auto polls = instance.requests("/api/v1/notifications");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].target, "/api/v1/notifications?types[]=mention&limit=30");
  EXPECT_EQ(polls[1].target, "/api/v1/notifications?types[]=mention&limit=30&since_id=30");
  // Once refused, the stream is not tried again during this run, although several listings follow.
  EXPECT_EQ(instance.requests("/api/v1/streaming/user").size(), 1u);

  // A new fake with an empty listing: the 30 in its first request can come from nowhere but the
  // file.
  FakeInstance again;
  again.stream_status = 401;
  MastodonAdapter restarted(again.url(), extensions::SecretText("tok"), again.settings(cursor));
  auto stream = restarted.start();
  ASSERT_TRUE(stream);
  for (int i = 0; i < 200 && again.requests("/api/v1/notifications").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(restarted.stop());
  ASSERT_FALSE(again.requests("/api/v1/notifications").empty());
  EXPECT_EQ(again.requests("/api/v1/notifications")[0].target,
            "/api/v1/notifications?types[]=mention&limit=30&since_id=30");
}

TEST(MastodonParse, OnlyMentionsByOtherAccountsWithTextBecomeMessages) {
  struct Case {
    json notification;
    std::string expected;  // "" for none
  };
  // Without a visibility field the message reads as "public".
  json no_visibility = mention("1", "7", "hi");
  no_visibility["status"].erase("visibility");
  // An empty display_name is kept as it is, giving "7/" in the expected line, whereas a missing
  // one falls back to the user name.
  json reply = mention("2", "7", "re");
  reply["status"]["in_reply_to_id"] = "s0";
  reply["account"]["display_name"] = "";
  // A line break and a paragraph border each become one newline. References are decoded after the
  // tags are removed, so "&lt;b&gt;" survives as visible text. Markup without text gives no
  // message. A text that begins with the bot's name stays text, even with "/x" behind it.
  const Case cases[] = {
      {mention("1", "7", "<p>one<br>two</p><p>three</p>"), "s1 7/u7 Text(one\ntwo\nthree) public"},
      {mention("1", "7", "&lt;b&gt; &amp; x"), "s1 7/u7 Text(<b> & x) public"},
      {mention("1", "7", "<a href=\"x\"></a>"), ""},
      {mention("1", "1", "mine"), ""},
      {no_visibility, "s1 7/u7 Text(hi) public"},
      {reply, "s2 7/ Text(re) public"},
      {json{{"type", "favourite"}, {"account", {{"id", "7"}}}, {"status", {{"content", "x"}}}}, ""},
      {json{{"type", "mention"}, {"account", {{"id", "7"}}}}, ""},
      {json("mention"), ""},
      {mention("1", "7", "<p><span>@vel</span> /x</p>"), "s1 7/u7 Text(@vel /x) public"},
  };
  for (const auto& c : cases) {
    // The second argument is the bot's own account id; a mention by the same id is dropped.
    auto message = parse_mastodon_notification(c.notification, "1");
    EXPECT_EQ(message ? describe(*message) : "", c.expected) << c.notification.dump();
  }
  auto message = parse_mastodon_notification(reply, "1");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->thread_id, "s0");
  EXPECT_EQ(std::get<std::string>(message->metadata.at("in_reply_to_id")), "s0");
  EXPECT_FALSE(parse_mastodon_notification(no_visibility, "1")->thread_id);
}

TEST(MastodonText, CharacterReferencesAreDecodedAndUnknownOnesKept) {
  struct Case {
    std::string html;
    std::string text;
  };
  // Old names work without a semicolon, so "&ampx" reads "&x", and the longest name wins:
  // "&notin;" is one sign, while "&notit;" is the not sign followed by "it;". Zero, surrogates and
  // numbers above 0x10FFFF become the replacement character. An unclosed "<" swallows the rest of
  // the text, but a lone ">" stays. Tag names match in either case, and block ends leave no
  // trailing newline.
  const Case cases[] = {
      {"&copy; &#169; &#xA9; &#XA9;", "\xC2\xA9 \xC2\xA9 \xC2\xA9 \xC2\xA9"},
      {"&bogus; &#; &#x; & alone", "&bogus; &#; &#x; & alone"},
      {"&amp &ampx &notin; &notit;", "& &x \xE2\x88\x89 \xC2\xACit;"},
      {"&#0; &#x110000; &#xD800;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},
      {"a<b", "a"},
      {"x > y", "x > y"},
      {"<DIV>a</DIV><ul><li>b</li></ul>", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(mastodon_plain_text(c.html), c.text) << c.html;
}

TEST(MastodonStart, ARefusedTokenFailsTheStartWithTheAnswer) {
  FakeInstance instance;
  instance.verify_status = 401;
  instance.verify_answer = R"({"error":"The access token is invalid"})";
  MastodonAdapter adapter(instance.url(), extensions::SecretText("T0k3n-xyz"), instance.settings());
  auto started = adapter.start();
  ASSERT_FALSE(started);
  // The server's answer is appended unparsed. The whole text is compared, so this also shows that
  // the token does not appear in it.
  EXPECT_EQ(
      started.error().text(),
      R"(Mastodon authentication failed 401 Unauthorized: {"error":"The access token is invalid"})");
}

TEST(MastodonSend, ALongReplyIsAThreadAndADirectMentionIsAnsweredDirectly) {
  FakeInstance instance;
  // The refusal moves the adapter to polling, which is where first_poll is served.
  instance.stream_status = 401;
  instance.first_poll = json::array({mention("40", "9", "psst", "direct")});
  MastodonAdapter adapter(instance.url(), extensions::SecretText("tok"), instance.settings());
  ChannelUser someone{"7", "u7", std::nullopt};
  // 1200 bytes split into 500, 500 and 200. Each later piece answers the one before it, using the
  // id the server returned: the second names p1, the third p2. With no earlier mention from this
  // user the visibility is "unlisted".
  ASSERT_TRUE(adapter.send(someone, ChannelContent::text(std::string(1200, 'a'))));
  auto posts = instance.requests("/api/v1/statuses");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].body, "status=" + std::string(500, 'a') + "&visibility=unlisted");
  EXPECT_EQ(posts[1].body,
            "status=" + std::string(500, 'a') + "&visibility=unlisted&in_reply_to_id=p1");
  EXPECT_EQ(posts[2].body,
            "status=" + std::string(200, 'a') + "&visibility=unlisted&in_reply_to_id=p2");

  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  // The sender says nothing about visibility by itself, so the adapter has to remember the direct
  // mention. The form-encoded body begins with the author's full account name, keeps "direct" and
  // replies to status s40.
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent{ChannelContent::Image{"u", {}}}));
  EXPECT_EQ(instance.requests("/api/v1/statuses").back().body,
            "status=%40u9%40far.example+%28Unsupported+content+type%29&visibility=direct&in_reply_"
            "to_id=s40");
  EXPECT_TRUE(adapter.stop());

  instance.post_status = 422;
  auto failed = adapter.send(someone, ChannelContent::text("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Mastodon post status error 422 Unprocessable Entity: denied");
}

TEST(MastodonPoll, AStopDuringAListingEndsTheLoopWithItsStopLinesAndNoWarning) {
  FakeInstance fake;
  fake.list_pause = 3s;
  base::LogCapture logs;
  // Needed to reach the listing at all: with an accepted stream the adapter would not poll, and
  // the paused request would not happen.
  fake.stream_status = 401;
  MastodonAdapter adapter(fake.url(), extensions::SecretText("tok"), fake.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  testing::expect_quiet_stop_during_listing(adapter, *stream, fake.listings, logs,
                                            "Mastodon: notification poll error", "Mastodon");
}

TEST(MastodonStream, AStopWhileTheStreamIsOpenLogsBothStopLines) {
  FakeInstance fake;
  // No chunks are scripted, so the stream opens and then stays silent for 10 s; the stop has to
  // interrupt a read that is waiting for data.
  fake.stream_hold = 10s;
  base::LogCapture logs;
  MastodonAdapter adapter(fake.url(), extensions::SecretText("tok"), fake.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits for the connect line so that the stop arrives while the stream is open and not before
  // it.
  while (!logs.contains(base::LogLevel::info, "Mastodon: connected to SSE stream") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Mastodon adapter shutting down"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Mastodon polling loop stopped"));
}

}  // namespace
}  // namespace velmiros::channels
