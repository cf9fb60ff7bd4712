// The Bluesky adapter against a loopback fake of its XRPC service: mentions and replies by other
// accounts delivered once each (the newest indexing time kept in a file across a restart), a
// refused listing that drops the session so that the next pass logs in again, the login's errors,
// and replies as posts of at most 300 bytes with the session refreshed once it is old.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <mutex>
#include <nlohmann/json.hpp>

#include "poll_stop_check.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/bluesky/bluesky_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// Drives the Bluesky adapter against a scripted server and compares what comes out as text. This
// helper builds the notifications, with uri, cid and handle derived from its arguments so that
// expected values can be worked out by hand. FakePds answers by request path and keeps the
// requests for later checks, while take() and describe() turn the delivered messages into
// comparable lines. The parsing cases skip the server and call the parser directly.
json notification(std::string reason, std::string did, std::string text, std::string indexed) {
  return {{"uri", "at://" + did + "/post/" + indexed},
          {"cid", "c" + indexed},
          {"reason", reason},
          {"indexedAt", indexed},
          {"author", {{"did", did}, {"handle", did + ".example"}}},
          {"record", {{"text", text}}}};
}

// The status and answer fields are read by the server's handler under its lock but set by the
// tests without it. They must therefore be changed before the adapter starts or between finished
// requests; the two setters are for changes while polling may be running.
class FakePds {
 public:
  // A listing answered only after this pause, and the listings asked for so far.
  std::chrono::milliseconds list_pause{0};
  // Atomic because a test can read it while the handler is counting.
  std::atomic<int> listings{0};
  int session_status = 200;
  // Login hands out a1 and r1, a refresh a2 and r2, so the Authorization header of a later request
  // shows which of the two supplied its token.
  std::string session_answer = R"({"accessJwt":"a1","refreshJwt":"r1","did":"did:me"})";
  int refresh_status = 200;
  std::vector<int> record_statuses;  // per createRecord call; 200 past the end
  int list_status = 200;

  FakePds()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          // Held for the whole answer, including the pause, so requests are handled one at a time
          // and the setters wait for the current one.
          std::lock_guard lock(mutex_);
          const std::string& target = request.target;
          if (target == "/xrpc/com.atproto.server.createSession") {
            c.respond(session_status, "", session_answer);
          } else if (target == "/xrpc/com.atproto.server.refreshSession") {
            c.respond(refresh_status, "", R"({"accessJwt":"a2","refreshJwt":"r2","did":"did:me"})");
          } else if (target.starts_with("/xrpc/app.bsky.notification.listNotifications")) {
            // Counted before the pause, so that the count shows a listing that is still
            // unanswered.
            ++listings;
            if (list_pause.count() > 0) c.pause(list_pause);
            // The same list is returned each time whatever `seenAt` says, so leaving out what was
            // already delivered is up to the adapter.
            c.respond(list_status, "", json{{"notifications", notifications}}.dump());
          } else if (target == "/xrpc/app.bsky.notification.updateSeen") {
            c.respond(200, "", "{}");
          } else if (target == "/xrpc/com.atproto.repo.createRecord") {
            // Counts posts over the server's lifetime, not per send, which lets a test script the
            // fifth post to fail.
            std::size_t at = records_++;
            int status = at < record_statuses.size() ? record_statuses[at] : 200;
            c.respond(status, "", status == 200 ? "{}" : "refused");
          } else {
            c.respond(404, "", "");
          }
        }) {}

  void set_notifications(json list) {
    std::lock_guard lock(mutex_);
    notifications = std::move(list);
  }
  void set_list_status(int status) {
    std::lock_guard lock(mutex_);
    list_status = status;
  }
  // Short intervals keep the polling tests quick. Without a cursor path the setting stays empty.
  BlueskySettings settings(std::filesystem::path cursor = {}) const {
    BlueskySettings settings;
    settings.poll_interval = 20ms;
    settings.backoff_unit = 5ms;
    settings.request_timeout = 5s;
    settings.cursor_file = std::move(cursor);
    return settings;
  }
  std::string url() const { return server_.url("/"); }
  std::vector<FakeHttpServer::Request> requests(std::string_view prefix) const {
    std::vector<FakeHttpServer::Request> out;
    for (auto& r : server_.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  // Gives up quietly after 500 rounds of 10 ms, about five seconds; the checks that follow in the
  // test have to notice a shortfall.
  void wait_for(std::string_view prefix, std::size_t count) const {
    for (int i = 0; i < 500 && requests(prefix).size() < count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::mutex mutex_;
  json notifications = json::array();
  std::size_t records_ = 0;
  // Declared last so that it is destroyed first: its handler uses the lock, the list and the
  // counters above.
  FakeHttpServer server_;
};

// Throws if the message has no "reason" entry, as at() does for a missing key, so that entry is
// checked along with the text.
std::string describe(const ChannelMessage& m) {
  return m.sender.platform_id + "/" + m.sender.display_name + " " + content_debug_text(m.content) +
         " " + std::get<std::string>(m.metadata.at("reason")) +
         (m.metadata.contains("reply_ref")
              ? " reply_ref=" + std::get<std::string>(m.metadata.at("reply_ref"))
              : "");
}

// Returns fewer lines when nothing arrives within ten seconds, so a missing message shows as a
// failed comparison and not as a hang.
std::vector<std::string> take(MessageStream& stream, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    auto message = stream.recv(10s);
    if (!message) break;
    got.push_back(describe(*message));
  }
  return got;
}

TEST(BlueskyPoll, MentionsAndRepliesArriveOnceAndARestartReplaysNothing) {
  test_support::TestDir dir;
  auto cursor = dir.path() / "channels" / "bluesky.txt";
  FakePds pds;
  // The two spaces before "now" check that no empty argument appears: the command is expected with
  // [me, now].
  json reply = notification("reply", "did:bo", "/ask me  now", "2027-01-01T00:00:02.000Z");
  reply["record"]["reply"] = {{"root", {{"uri", "at://x"}}}};
  // Of these six, two should arrive. The others are a like, a reason in the wrong case, the bot's
  // own mention and a mention without text. The reply of second 02 stands after the mention of
  // second 03 and is still expected, so the newest time must not filter within a single pass.
  pds.set_notifications(json::array({
      notification("mention", "did:al", "hello", "2027-01-01T00:00:03.000Z"),
      reply,
      notification("like", "did:cy", "liked", "2027-01-01T00:00:04.000Z"),
      notification("Reply", "did:cy", "case", "2027-01-01T00:00:04.000Z"),
      notification("mention", "did:me", "my own", "2027-01-01T00:00:05.000Z"),
      notification("mention", "did:dee", "", "2027-01-01T00:00:01.000Z"),
  }));
  base::LogCapture logs;
  {
    // The address then ends in three slashes, yet the requests must arrive with a single leading
    // one.
    BlueskyAdapter adapter("vel.example", extensions::SecretText("app-pw"), pds.url() + "//",
                           pds.settings(cursor));
    auto stream = adapter.start();
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(
        take(**stream, 2),
        (std::vector<std::string>{
            "did:al/did:al.example Text(hello) mention",
            R"(did:bo/did:bo.example Command { name: ask, args: [me, now] } reply reply_ref={"root":{"uri":"at://x"}})",
        }));
    // By the third listing the same notifications have been offered again, so a repeated delivery
    // would show in the short wait below.
    pds.wait_for("/xrpc/app.bsky.notification.listNotifications", 3);
    EXPECT_FALSE((*stream)->recv(100ms));
    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE((*stream)->recv(10s));
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Bluesky adapter authenticated as did:me"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Bluesky polling loop stopped"));
  auto lists = pds.requests("/xrpc/app.bsky.notification.listNotifications");
  ASSERT_GE(lists.size(), 2u);
  EXPECT_EQ(lists[0].target, "/xrpc/app.bsky.notification.listNotifications?limit=25");
  // The mark is second 05, which belongs to the bot's own mention: notifications that are not
  // delivered move it too. Its colons arrive encoded as %3A.
  EXPECT_EQ(
      lists[1].target,
      "/xrpc/app.bsky.notification.listNotifications?limit=25&seenAt=2027-01-01T00%3A00%3A05.000Z");
  EXPECT_EQ(lists[0].header("Authorization"), "Bearer a1");
  EXPECT_FALSE(pds.requests("/xrpc/app.bsky.notification.updateSeen").empty());

  // Against the stored second 05, the item of second 06 is new and that of 03 is old, so a
  // restarted adapter should deliver one message.
  pds.set_notifications(json::array({
      notification("mention", "did:al", "newer", "2027-01-01T00:00:06.000Z"),
      notification("mention", "did:al", "hello", "2027-01-01T00:00:03.000Z"),
  }));
  BlueskyAdapter restarted("vel.example", extensions::SecretText("app-pw"), pds.url(),
                           pds.settings(cursor));
  auto stream = restarted.start();
  ASSERT_TRUE(stream);
  EXPECT_EQ(take(**stream, 1),
            (std::vector<std::string>{"did:al/did:al.example Text(newer) mention"}));
  EXPECT_FALSE((*stream)->recv(100ms));
  EXPECT_TRUE(restarted.stop());
}

TEST(BlueskyPoll, ARefusedListingDropsTheSessionSoThatTheNextPassLogsInAgain) {
  FakePds pds;
  BlueskyAdapter adapter("vel.example", extensions::SecretText("app-pw"), pds.url(),
                         pds.settings());
  base::LogCapture logs;
  // Set before the start, so that the very first listing is refused.
  pds.set_list_status(401);
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // One login comes from start(); the second can only follow once the refused session has been
  // dropped.
  pds.wait_for("/xrpc/com.atproto.server.createSession", 2);
  EXPECT_TRUE(adapter.stop());
  EXPECT_GE(pds.requests("/xrpc/com.atproto.server.createSession").size(), 2u);
  EXPECT_TRUE(
      logs.contains(base::LogLevel::warn, "Bluesky: notification fetch returned 401 Unauthorized"));
  auto login = pds.requests("/xrpc/com.atproto.server.createSession").back();
  EXPECT_EQ(json::parse(login.body), (json{{"identifier", "vel.example"}, {"password", "app-pw"}}));
}

TEST(BlueskyParse, OnlyMentionsAndRepliesByOthersWithTextBecomeMessages) {
  // Each variant damages or extends one part of a valid notification. A missing did leaves the
  // sender id empty but keeps the message, while a record that is a plain string gives no message.
  json no_author_did = notification("mention", "x", "hi", "t");
  no_author_did["author"].erase("did");
  json named = notification("mention", "did:al", "hi", "t");
  named["author"]["displayName"] = "Al";
  json record_string = notification("mention", "did:al", "hi", "t");
  record_string["record"] = "hi";
  json bare_author = notification("mention", "did:al", "hi", "t");
  bare_author["author"] = {{"did", "did:al"}};
  struct Case {
    json notification;
    std::string expected;
  };
  // An empty expectation stands for no message. A slash counts only in first place, so " /help"
  // stays text, and "/" alone is a command with an empty name.
  const Case cases[] = {
      {no_author_did, "/x.example Text(hi) mention"},
      {named, "did:al/Al Text(hi) mention"},
      {bare_author, "did:al/ Text(hi) mention"},
      {record_string, ""},
      {notification("mention", "did:al", " /help", "t"),
       "did:al/did:al.example Text( /help) mention"},
      {notification("mention", "did:al", "/", "t"),
       "did:al/did:al.example Command { name: , args: [] } mention"},
      {notification("quote", "did:al", "hi", "t"), ""},
      {json::array(), ""},
  };
  for (const auto& c : cases) {
    auto message = parse_bluesky_notification(c.notification, "did:me");
    EXPECT_EQ(message ? describe(*message) : "", c.expected) << c.notification.dump();
  }
  auto message = parse_bluesky_notification(notification("mention", "did:al", "hi", "t"), "did:me");
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->is_group);
  EXPECT_FALSE(message->thread_id);
  // Follows from the helper above: did "did:al" and time "t" give this uri, and "c" plus "t" gives
  // the cid.
  EXPECT_EQ(message->platform_message_id, "at://did:al/post/t");
  EXPECT_EQ(std::get<std::string>(message->metadata.at("cid")), "ct");
}

TEST(BlueskyStart, ARefusedLoginOrAnAnswerWithoutAMemberFailsTheStart) {
  struct Case {
    int status;
    std::string answer;
    std::string error;
  };
  // The first case is refused by status and quotes the server's body. The others answer 200 but
  // lack one member each, which the error has to name.
  const Case cases[] = {
      {401, R"({"error":"AuthenticationRequired"})",
       R"(Bluesky createSession failed 401 Unauthorized: {"error":"AuthenticationRequired"})"},
      {200, R"({"accessJwt":"a","did":"d"})", "Missing refreshJwt"},
      {200, R"({"refreshJwt":"r","did":"d"})", "Missing accessJwt"},
      {200, R"({"accessJwt":"a","refreshJwt":"r"})", "Missing did"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, with its answer set before the adapter can ask for it.
    FakePds pds;
    pds.session_status = c.status;
    pds.session_answer = c.answer;
    BlueskyAdapter adapter("vel", extensions::SecretText("app-pw"), pds.url(), pds.settings());
    auto started = adapter.start();
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error().text(), c.error);
  }
}

TEST(BlueskySend, RepliesArePostsOfAtMost300BytesAndAnOldSessionIsRefreshedOrRenewed) {
  FakePds pds;
  // The long text uses the first three statuses, the image the fourth, and the last send meets the
  // 401.
  pds.record_statuses = {200, 200, 200, 200, 401};
  BlueskyAdapter adapter("vel", extensions::SecretText("app-pw"), pds.url(), pds.settings());
  ChannelUser anyone{"did:al", "Al", std::nullopt};
  // Sent without start(), so the adapter has to log in by itself. 700 bytes split into 300, 300
  // and 100.
  ASSERT_TRUE(adapter.send(anyone, ChannelContent::text(std::string(700, 'a'))));
  auto posts = pds.requests("/xrpc/com.atproto.repo.createRecord");
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& post : posts) {
    json body = json::parse(post.body);
    EXPECT_EQ(body["repo"], "did:me");
    EXPECT_EQ(body["collection"], "app.bsky.feed.post");
    EXPECT_EQ(body["record"]["$type"], "app.bsky.feed.post");
    // The three members are $type, text and createdAt. A time such as 2027-01-01T00:00:03.000Z has
    // 24 characters, which the next check relies on.
    EXPECT_EQ(body["record"].size(), 3u);
    EXPECT_EQ(body["record"]["createdAt"].get<std::string>().size(), 24u);
    EXPECT_EQ(post.header("Authorization"), "Bearer a1");
    sizes.push_back(body["record"]["text"].get<std::string>().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{300, 300, 100}));
  ASSERT_TRUE(adapter.send(anyone, ChannelContent{ChannelContent::Image{"u", {}}}));
  EXPECT_EQ(json::parse(
                pds.requests("/xrpc/com.atproto.repo.createRecord").back().body)["record"]["text"],
            "(Unsupported content type)");
  auto refused = adapter.send(anyone, ChannelContent::text("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Bluesky createRecord error 401 Unauthorized: refused");
  // All sends so far shared one login; the refused post was reported to the caller and did not
  // lead to a new one.
  EXPECT_EQ(pds.requests("/xrpc/com.atproto.server.createSession").size(), 1u);

  // A session older than its freshness is refreshed with the refresh token; a refused refresh is
  // answered with a new login.
  FakePds old;
  auto settings = old.settings();
  // With no freshness at all, a session is already old at its next use: the first send logs in and
  // the second has to refresh.
  settings.session_fresh_for = 0ms;
  BlueskyAdapter aged("vel", extensions::SecretText("app-pw"), old.url(), settings);
  ASSERT_TRUE(aged.send(anyone, ChannelContent::text("one")));
  ASSERT_TRUE(aged.send(anyone, ChannelContent::text("two")));
  auto refreshes = old.requests("/xrpc/com.atproto.server.refreshSession");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].header("Authorization"), "Bearer r1");
  EXPECT_EQ(old.requests("/xrpc/com.atproto.repo.createRecord").back().header("Authorization"),
            "Bearer a2");
  // Now the refresh is refused, so the third send must log in again. That makes two logins in
  // total, and the post carries a1 once more.
  old.refresh_status = 400;
  ASSERT_TRUE(aged.send(anyone, ChannelContent::text("three")));
  EXPECT_EQ(old.requests("/xrpc/com.atproto.server.createSession").size(), 2u);
  EXPECT_EQ(old.requests("/xrpc/com.atproto.repo.createRecord").back().header("Authorization"),
            "Bearer a1");
}

TEST(BlueskyPoll, AStopDuringAListingEndsTheLoopWithItsStopLinesAndNoWarning) {
  FakePds fake;
  // Long enough for the stop to fall while a listing is still unanswered.
  fake.list_pause = 3s;
  base::LogCapture logs;
  BlueskyAdapter adapter("vel", extensions::SecretText("app-pw"), fake.url(), fake.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  testing::expect_quiet_stop_during_listing(adapter, *stream, fake.listings, logs,
                                            "Bluesky: notification fetch error", "Bluesky");
}

}  // namespace
}  // namespace velmiros::channels
