// The Reddit adapter against a loopback fake of the token endpoint and the OAuth API: the
// comments of the watched subreddits delivered once each (the bot's own, deleted ones, posts and
// empty bodies left out), the delivered ids kept in their file so that a restart replays
// nothing, the token's lifetime, the start's errors and replies posted as one comment.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <mutex>
#include <nlohmann/json.hpp>

#include "poll_stop_check.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/reddit/reddit_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// The fullname is built from the id, so an id of c3 is named t1_c3. The t1_ prefix stays even when
// another kind is passed: the post p1 made with kind t3 has an author and a body like a comment,
// so its kind is what must keep it out.
json comment(std::string id, std::string author, std::string body, std::string kind = "t1") {
  return {{"kind", kind},
          {"data",
           {{"id", id},
            {"name", "t1_" + id},
            {"author", author},
            {"body", body},
            {"subreddit", "gardening"},
            {"link_id", "t3_post"},
            {"parent_id", "t3_post"},
            {"permalink", "/r/gardening/c/" + id}}}};
}

// The handler answers the adapter while the test's own thread goes on, so the children and a token
// answer swapped during a run go through setters that take the lock. The status and answer fields
// are plain; the tests set them before making the requests that read them.
class FakeReddit {
 public:
  // A listing answered only after this pause, and the listings asked for so far.
  std::chrono::milliseconds list_pause{0};
  // Counted before the pause starts, so a value above zero tells a test that a listing is in
  // progress or already answered. It is atomic because it is read from outside the handler.
  std::atomic<int> listings{0};
  int token_status = 200;
  std::string token_answer = R"({"access_token":"tok","expires_in":3600})";
  int me_status = 200;
  std::string me_answer = R"({"name":"VelBot"})";
  int comment_status = 200;
  std::string comment_answer = R"({"json":{"errors":[]}})";

  FakeReddit()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          // Held for the whole answer, a listing's pause included, so set_children and
          // set_token_answer can wait as long as list_pause.
          std::lock_guard lock(mutex_);
          const std::string& target = request.target;
          if (target == "/api/v1/access_token") {
            c.respond(token_status, "", token_answer);
          } else if (target == "/api/v1/me") {
            c.respond(me_status, "", me_answer);
          } else if (target == "/r/gardening/comments?limit=25&sort=new") {
            ++listings;
            if (list_pause.count() > 0) c.pause(list_pause);
            // The same children go out on each request until set_children replaces them. The fake
            // does not track what it has already sent, so leaving out repeats is entirely the
            // adapter's work.
            c.respond(200, "", json{{"data", {{"children", children}}}}.dump());
          } else if (target == "/r/busy/comments?limit=25&sort=new") {
            // A subreddit that is refused each time, used beside gardening to show that one
            // failing listing does not keep the other's comments from arriving.
            c.respond(429, "", "slow down");
          } else if (target == "/api/comment") {
            c.respond(comment_status, "", comment_answer);
          } else {
            // Targets are compared whole, query included, so a listing asked with another limit or
            // sort order ends here with a 404 and its comments never arrive.
            c.respond(404, "", "");
          }
        }) {}

  void set_token_answer(std::string answer) {
    std::lock_guard lock(mutex_);
    token_answer = std::move(answer);
  }
  void set_children(json list) {
    std::lock_guard lock(mutex_);
    children = std::move(list);
  }
  // A 20ms interval fits many passes into a short test. The 5s request timeout stays above the
  // longest listing pause used here, 3s, so a slow listing is not ended by its own timeout.
  RedditSettings settings(std::filesystem::path seen_file = {}) const {
    RedditSettings settings;
    settings.token_url = server_.url("/api/v1/access_token");
    settings.api_base = server_.url("");
    settings.poll_interval = 20ms;
    settings.backoff_unit = 5ms;
    settings.request_timeout = 5s;
    settings.seen_file = std::move(seen_file);
    return settings;
  }
  std::vector<FakeHttpServer::Request> requests(std::string_view target) const {
    std::vector<FakeHttpServer::Request> out;
    for (auto& r : server_.requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  json children = json::array();
  // Declared last, so it is built after the lock and the children its handler uses and destroyed
  // before them. Moving it up would let the handler outlive that state.
  FakeHttpServer server_;
};

// The account is configured as velbot while the fake's identity answer says VelBot, so own
// comments and mentions are tested across a difference in case. The space in the password makes
// the form encoding visible in the token request.
RedditAdapter adapter_for(const FakeReddit& reddit, std::vector<std::string> subreddits,
                          std::filesystem::path seen_file = {}) {
  return RedditAdapter("cid", extensions::SecretText("sec"), "velbot",
                       extensions::SecretText("pw d"), std::move(subreddits),
                       reddit.settings(std::move(seen_file)));
}

std::string describe(const ChannelMessage& m) {
  return m.platform_message_id + " " + m.sender.platform_id + "/" + m.sender.display_name + " " +
         content_debug_text(m.content) +
         (m.metadata.contains(std::string(kMetaWasMentioned)) ? " mentioned" : "");
}

// Stops early when recv gives nothing within 10s, so a missing message shows up as a shorter list
// in the comparison instead of a test that hangs.
std::vector<std::string> take(MessageStream& stream, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    auto message = stream.recv(10s);
    if (!message) break;
    got.push_back(describe(*message));
  }
  return got;
}

TEST(RedditPoll, NewCommentsArriveOnceAndARestartReplaysNothing) {
  test_support::TestDir dir;
  auto seen_file = dir.path() / "channels" / "reddit_seen.json";
  FakeReddit reddit;
  // Of these seven entries two may pass, c3 and c2. The others each break one rule: own account,
  // wrong kind, deleted author, empty body, and an element that is not an object, which must be
  // skipped without ending the pass.
  reddit.set_children(json::array({
      comment("c3", "alice", "hello u/VELBOT, ideas?"),
      comment("c2", "bob", "/water now  please"),
      comment("c1", "VelBot", "my own"),
      comment("p1", "carol", "a post", "t3"),
      comment("c0", "[deleted]", "gone"),
      comment("e1", "dave", ""),
      "not an object",
  }));
  base::LogCapture logs;
  {
    // The doubled prefix must be reduced to plain gardening in the request path, since the fake
    // knows no other form. The log line checked below still shows the name as it was configured.
    auto adapter = adapter_for(reddit, {"r/r/gardening", "busy"}, seen_file);
    auto stream = adapter.start();
    ASSERT_TRUE(stream) << stream.error().text();
    // The messages come in the order of the listing. Repeated spaces in the command leave no empty
    // argument: "/water now  please" gives the arguments now and please.
    EXPECT_EQ(take(**stream, 2), (std::vector<std::string>{
                                     "c3 t1_c3/alice Text(hello u/VELBOT, ideas?) mentioned",
                                     "c2 t1_c2/bob Command { name: water, args: [now, please] }",
                                 }));
    // With a 20ms interval the same listing is fetched again during this wait, so a comment that
    // was not remembered would arrive a second time here.
    EXPECT_FALSE((*stream)->recv(200ms));
    ASSERT_TRUE(adapter.stop());
    // After the stop the stream has ended, so this should return at once; the 10s is just an upper
    // bound.
    EXPECT_FALSE((*stream)->recv(10s));
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Reddit adapter authenticated as u/VelBot"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info,
                            "Reddit adapter monitoring 2 subreddit(s): r/r/gardening, busy"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "Reddit: comment fetch returned 429 Too Many Requests for r/busy"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Reddit adapter shutting down"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Reddit polling loop stopped"));
  // One grant served every pass; each listing carried it and the user agent.
  EXPECT_EQ(reddit.requests("/api/v1/access_token").size(), 1u);
  auto token_request = reddit.requests("/api/v1/access_token").front();
  // The space in "pw d" becomes a plus sign, as form encoding requires. The client id and secret
  // are not in the body; they travel in the Authorization header.
  EXPECT_EQ(token_request.body, "grant_type=password&username=velbot&password=pw+d");
  EXPECT_EQ(token_request.header("Authorization"), "Basic Y2lkOnNlYw==");
  for (const auto& r : reddit.requests("/r/gardening/comments?limit=25&sort=new")) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("User-Agent"), kRedditUserAgent);
  }

  reddit.set_children(json::array({comment("c4", "erin", "/new"), comment("c3", "alice", "x")}));
  // The second adapter shares nothing with the first but the seen file, so what it knows of c3 can
  // come from there alone. The first adapter has left its scope by now, so the two do not use the
  // file together.
  auto restarted = adapter_for(reddit, {"gardening"}, seen_file);
  auto stream = restarted.start();
  ASSERT_TRUE(stream);
  EXPECT_EQ(take(**stream, 1),
            (std::vector<std::string>{"c4 t1_c4/erin Command { name: new, args: [] }"}));
  EXPECT_TRUE(restarted.stop());
}

TEST(RedditParse, AConvertedCommentCarriesItsAuthorAndItsFullnameAsTheReplyAddress) {
  json child = comment("abc", "alice", "hi");
  child["data"].erase("permalink");
  // The fullname becomes the sender's platform_id because send posts its reply to that id as
  // thing_id; the author's name is therefore kept separately in the metadata. An absent permalink
  // leaves its key out and does not reject the comment.
  auto message = parse_reddit_comment(child, "velbot");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->sender.platform_id, "t1_abc");
  EXPECT_EQ(std::get<std::string>(message->metadata.at(std::string(kMetaSenderUserId))), "alice");
  EXPECT_TRUE(message->is_group);
  EXPECT_EQ(message->thread_id, "gardening");
  EXPECT_EQ(std::get<std::string>(message->metadata.at("fullname")), "t1_abc");
  EXPECT_EQ(std::get<std::string>(message->metadata.at("link_id")), "t3_post");
  EXPECT_FALSE(message->metadata.contains("permalink"));

  struct Case {
    json child;
    bool accepted;
  };
  const Case cases[] = {
      {comment("a", "[Deleted]", "x"), true},   // only the exact marker counts
      {comment("a", "[removed]", "x"), false},  //
      {comment("a", "VELBOT", "x"), false},     // own account in any case
      {comment("a", "alice", "x", "more"), false},
      {json{{"kind", "t1"}}, false},
      {json{{"kind", "t1"}, {"data", {{"body", 5}}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_reddit_comment(c.child, "velbot").has_value(), c.accepted) << c.child.dump();
  }
}

TEST(RedditSeen, AboveTenThousandIdsTheOldestFiveThousandAreForgotten) {
  // The two counts sit on either side of the limit. With 10'000 ids nothing is dropped; with
  // 10'001 the ids c0 to c4999 go and 5'001 remain, c5000 being the oldest left.
  for (std::size_t count : {10'000u, 10'001u}) {
    RedditSeenComments seen;
    for (std::size_t i = 0; i < count; ++i) seen.insert("c" + std::to_string(i));
    seen.end_pass();
    const bool pruned = count > 10'000;
    EXPECT_EQ(seen.size(), pruned ? 5'001u : 10'000u) << count;
    EXPECT_EQ(seen.contains("c4999"), !pruned) << count;
    EXPECT_TRUE(seen.contains("c5000")) << count;
  }
}

TEST(RedditToken, TheGrantIsReusedForItsLifetimeLessFiveMinutes) {
  struct Case {
    std::string answer;
    std::size_t grants_for_two_calls;
  };
  // Five minutes are 300s, so 3600 leaves 3300s of reuse, while 200 is already used up and the
  // second call needs a new grant. The quoted 60 and the -5 would also be stale if taken as they
  // stand; a single grant shows that they fall back to a longer lifetime, as a missing value does.
  const Case cases[] = {
      {R"({"access_token":"t","expires_in":3600})", 1},
      {R"({"access_token":"t"})", 1},
      {R"({"access_token":"t","expires_in":"60"})", 1},
      {R"({"access_token":"t","expires_in":-5})", 1},
      {R"({"access_token":"t","expires_in":200})", 2},
  };
  for (const auto& c : cases) {
    FakeReddit reddit;
    reddit.token_answer = c.answer;
    auto adapter = adapter_for(reddit, {"gardening"});
    ASSERT_TRUE(adapter.get_token());
    ASSERT_TRUE(adapter.get_token());
    EXPECT_EQ(reddit.requests("/api/v1/access_token").size(), c.grants_for_two_calls) << c.answer;
  }
}

TEST(RedditStart, TokenAndIdentityFailuresAndAnEmptySubredditListFailTheStart) {
  struct Case {
    int token_status;
    std::string token_answer;
    int me_status;
    std::vector<std::string> subreddits;
    std::string error;
  };
  // The rows follow the order of the start: token status, token content, identity, subreddit list.
  // Each row passes the steps before its own, so the expected text also shows which step failed.
  const Case cases[] = {
      {401,
       R"({"error":"invalid_grant"})",
       200,
       {"g"},
       R"(Reddit OAuth2 token error 401 Unauthorized: {"error":"invalid_grant"})"},
      {200,
       R"({"token_type":"bearer"})",
       200,
       {"g"},
       "Missing access_token in Reddit OAuth2 response"},
      {200,
       R"({"access_token":"t"})",
       403,
       {"g"},
       "Reddit authentication failed 403 Forbidden: no"},
      {200,
       R"({"access_token":"t"})",
       200,
       {},
       "Reddit adapter: no subreddits configured to monitor"},
  };
  for (const auto& c : cases) {
    FakeReddit reddit;
    reddit.token_status = c.token_status;
    reddit.token_answer = c.token_answer;
    reddit.me_status = c.me_status;
    // With status 200 the identity answer has no name, and the last row still gets past it to the
    // list check. With 403 the body "no" must reappear at the end of the error.
    reddit.me_answer = c.me_status == 200 ? "{}" : "no";
    auto adapter = adapter_for(reddit, c.subreddits);
    auto started = adapter.start();
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error().text(), c.error);
    // The subreddit list is checked only after the token and the identity.
    if (c.subreddits.empty()) {
      EXPECT_EQ(reddit.requests("/api/v1/me").size(), 1u);
    }
  }
}

TEST(RedditPoll, TokenFailuresBackOffAndAreLoggedEachPass) {
  FakeReddit reddit;
  // A lifetime under five minutes: stale at once, so every pass asks for a new grant.
  reddit.token_answer = R"({"access_token":"t","expires_in":100})";
  auto adapter = adapter_for(reddit, {"gardening"});
  base::LogCapture logs;
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // Swapped after the start, which needs a usable grant to succeed. The status stays 200, so the
  // refusal is recognised by the missing access_token.
  reddit.set_token_answer(R"({"error":"invalid_grant"})");
  auto refusals = [&] {
    std::size_t count = 0;
    for (const auto& record : logs.records()) {
      count += record.message == "Reddit: failed to refresh token";
    }
    return count;
  };
  // Polls for up to 4s and goes on as soon as three refusals are logged, which shows that the loop
  // survives a failure and tries again.
  for (int i = 0; i < 400 && refusals() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(refusals(), 3u);
  EXPECT_TRUE(reddit.requests("/r/gardening/comments?limit=25&sort=new").empty());
  EXPECT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
}

TEST(RedditSend, ARepliesIsOneCommentOnTheThingWithItsPiecesJoinedByARule) {
  FakeReddit reddit;
  auto adapter = adapter_for(reddit, {"gardening"});
  ChannelUser comment_author{"t1_abc", "alice", std::nullopt};
  ASSERT_TRUE(adapter.send(comment_author, ChannelContent::text(std::string(10'000, 'a'))));
  // This text is 9'990 + 1 + 10 = 10'001 characters, one over the size that the first reply just
  // fits. It is cut at the newline, the newline is dropped, and both pieces go into one post with
  // the rule between them.
  std::string long_reply = std::string(9'990, 'b') + "\n" + std::string(10, 'c');
  ASSERT_TRUE(adapter.send(comment_author, ChannelContent::text(long_reply)));
  ASSERT_TRUE(adapter.send(comment_author, ChannelContent{ChannelContent::Image{"u", {}}}));
  auto posts = reddit.requests("/api/comment");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].body, "api_type=json&thing_id=t1_abc&text=" + std::string(10'000, 'a'));
  EXPECT_EQ(posts[1].body, "api_type=json&thing_id=t1_abc&text=" + std::string(9'990, 'b') +
                               "%0A%0A---%0A%0A" + std::string(10, 'c'));
  EXPECT_EQ(posts[2].body,
            "api_type=json&thing_id=t1_abc&text=%28Unsupported+content+type+%E2%80%94+Reddit+only+"
            "supports+text+replies%29");
  // The adapter was never started, so send must obtain its token by itself.
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer tok");

  // The status is still 200 here; a non-empty errors list in the body is enough to make the send
  // fail.
  reddit.comment_answer = R"({"json":{"errors":[["RATELIMIT","try later","ratelimit"]]}})";
  auto refused = adapter.send(comment_author, ChannelContent::text("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            R"(Reddit comment errors: [["RATELIMIT","try later","ratelimit"]])");
  reddit.comment_status = 500;
  reddit.comment_answer = "oops";
  auto failed = adapter.send(comment_author, ChannelContent::text("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Reddit comment API error 500 Internal Server Error: oops");
}

TEST(RedditPoll, AStopDuringAListingEndsTheLoopWithItsStopLinesAndNoWarning) {
  FakeReddit fake;
  // Long enough for the stop to fall inside a listing that has not been answered. The count is
  // passed to the helper along with the adapter, because it rises before this pause begins.
  fake.list_pause = 3s;
  base::LogCapture logs;
  auto adapter = adapter_for(fake, {"gardening"}, {});
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  testing::expect_quiet_stop_during_listing(adapter, *stream, fake.listings, logs,
                                            "Reddit: comment fetch error", "Reddit");
}

}  // namespace
}  // namespace velmiros::channels
