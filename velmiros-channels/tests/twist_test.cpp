// The Twist adapter against a loopback fake of its REST API: the channels chosen, the comments
// above each thread's mark delivered in the order of the answer (the bot's own, empty ones and
// ones without an id left out), the marks kept in their file so that a restarted adapter replays
// nothing, the start's answers and the replies posted as comments.
#include <gtest/gtest.h>

#include <thread>

#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/twist/twist_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// Answers a request by comparing its whole target, query included, so a URL built or escaped
// differently falls through to the 500 at the end. The public fields are read at the moment of the
// answer, which lets a test change them between two calls of the adapter.
class FakeTwist {
 public:
  int me_status = 200;
  std::string me_answer = R"({"id":99,"name":"Vel"})";
  int post_status = 200;

  FakeTwist()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          std::string target = request.target;
          if (target == "/api/v3/users/get_session_user") {
            c.respond(me_status, "", me_answer);
          } else if (target == "/api/v3/channels/get?workspace_id=w1") {
            // The middle entry has a string as its id. The first test expects "polling 2
            // channel(s)", so an entry without an integer id must be passed over and not end the
            // listing.
            c.respond(200, "", R"([{"id":10},{"id":"x"},{"id":11}])");
          } else if (target == "/api/v3/channels/get?workspace_id=empty") {
            // A refused listing leaves the adapter with no channels, which is how the tests get a
            // loop that ends without a stop.
            c.respond(403, "", R"({"error":"no"})");
          } else if (target == "/api/v3/threads/get?channel_id=10" ||
                     target == "/api/v3/threads/get?channel_id=a%26b") {
            // Only thread 100 can be polled. The ids "101" and 1.5 are not integers, and no route
            // answers for their comments. The second target above is channel "a&b" with its
            // ampersand escaped; unescaped it would split the query.
            c.respond(200, "", R"([{"id":100,"title":"T"},{"id":"101"},{"id":1.5}])");
          } else if (target == "/api/v3/threads/get?channel_id=slow") {
            // The pause leaves time for a stop while the request is open, and stays under the 5s
            // request timeout so that the timeout is not what ends it.
            c.pause(3s);
            c.respond(200, "", "[]");
          } else if (target == "/api/v3/comments/get?thread_id=100&limit=20") {
            // A test may replace the list while the adapter is polling, so reading and replacing
            // it take the same lock.
            std::lock_guard lock(mutex_);
            c.respond(200, "", comments.dump());
          } else if (request.method == "POST" && target == "/api/v3/comments/add") {
            c.respond(post_status, "", post_status == 200 ? "{}" : "gone");
          } else {
            c.respond(500, "", R"({"error":"boom"})");
          }
        }) {}

  // The next poll sees the new list whole; the old one is not added to.
  void set_comments(json list) {
    std::lock_guard lock(mutex_);
    comments = std::move(list);
  }
  // Poll and backoff times are cut to milliseconds, so a wait of 200ms in a test spans about ten
  // cycles. With the default argument the adapter gets an empty cursor path.
  TwistSettings settings(std::filesystem::path cursor_file = {}) const {
    TwistSettings settings;
    settings.api_base = server_.url("/api/v3");
    settings.poll_interval = 20ms;
    settings.backoff_unit = 10ms;
    settings.request_timeout = 5s;
    settings.cursor_file = std::move(cursor_file);
    return settings;
  }
  std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }
  // Keeps the order in which the requests are listed. A body that is not JSON makes the parse
  // throw, which fails the test.
  std::vector<json> posted() const {
    std::vector<json> out;
    for (const auto& r : server_.requests()) {
      if (r.method == "POST") out.push_back(json::parse(r.body));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  json comments = json::array();
  // Declared last because members are built in this order and destroyed in reverse: the lock and
  // the list exist before the handler can run, and outlive the server.
  FakeHttpServer server_;
};

// Puts what the tests compare on one line, the thread's id coming first in the sender. The
// metadata must hold "creator_id" as a string, or the lookup throws; a comment without a creator
// shows as an empty value.
std::string describe(const ChannelMessage& m) {
  return m.platform_message_id + " " + m.sender.platform_id + "/" + m.sender.display_name + " " +
         content_debug_text(m.content) +
         " creator=" + std::get<std::string>(m.metadata.at("creator_id")) +
         (m.metadata.contains(std::string(kMetaWasMentioned)) ? " mentioned" : "");
}

// Gives up at the first receive that brings nothing, so a missing message shows as a shorter list
// in the comparison and not as a hang.
std::vector<std::string> take(MessageStream& stream, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    auto message = stream.recv(10s);
    if (!message) break;
    got.push_back(describe(*message));
  }
  return got;
}

TEST(TwistPoll, CommentsAboveTheMarkArriveOnceAndARestartReplaysNothing) {
  test_support::TestDir dir;
  auto cursor_file = dir.path() / "channels" / "twist.json";
  // A mark is filed under "channel:thread" and holds a comment id. Here 5 means that comments of
  // thread 100 up to and including 5 are done with.
  test_support::write_file(cursor_file, R"({"10:100":5})");
  FakeTwist twist;
  // Id 7 stands before 6 on purpose. Both are expected, in this order, so 6 is measured against
  // the mark from before the answer, 5, and not against one already raised by 7. Id 8 is by 99,
  // the bot's own id; the last entry has no creator but names the bot in its text.
  twist.set_comments(json::array({
      {{"id", 5}, {"creator", 1}, {"content", "at the mark"}},
      {{"id", 7}, {"creator", 1}, {"creator_name", "Al"}, {"content", "hello"}},
      {{"id", 6}, {"creator", 2}, {"creator_name", "Bo"}, {"content", "/help me  now"}},
      {{"id", 8}, {"creator", 99}, {"content", "mine"}},
      {{"id", 9}, {"creator", 2}, {"content", ""}},
      {{"creator", 2}, {"content", "no id"}},
      {{"id", 10}, {"content", "hi [Vel](twist-mention://99)"}},
  }));
  base::LogCapture logs;
  {
    TwistAdapter adapter(extensions::SecretText("tok"), "w1", {}, twist.settings(cursor_file));
    auto stream = adapter.start();
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(take(**stream, 3),
              (std::vector<std::string>{
                  "7 100/Al Text(hello) creator=1",
                  "6 100/Bo Command { name: help, args: [me, now] } creator=2",
                  "10 100/unknown Text(hi [Vel](twist-mention://99)) creator= mentioned",
              }));
    EXPECT_TRUE(logs.contains(base::LogLevel::info, "Twist adapter authenticated as Vel (id: 99)"));
    EXPECT_TRUE(logs.contains(base::LogLevel::info, "Twist: polling 2 channel(s) in workspace w1"));
    // Nothing is delivered twice in later cycles.
    EXPECT_FALSE((*stream)->recv(200ms));
    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE((*stream)->recv(10s));
    EXPECT_TRUE(logs.contains(base::LogLevel::info, "Twist adapter shutting down"));
    EXPECT_TRUE(logs.contains(base::LogLevel::info, "Twist polling loop stopped"));
  }
  // The mark went from 5 to 10, the highest id in the answer. No other key appears: the fake
  // answers 500 for the threads of channel 11.
  EXPECT_EQ(json::parse(*base::read_whole_file(cursor_file)), (json{{"10:100", 10}}));

  twist.set_comments(json::array({
      {{"id", 7}, {"creator", 1}, {"content", "hello"}},
      {{"id", 11}, {"creator", 1}, {"creator_name", "Al"}, {"content", "new"}},
  }));
  // Shares nothing with the first adapter but the file. Comment 7 is listed again and lies under
  // the saved mark 10, so the first message to arrive has to be 11.
  TwistAdapter restarted(extensions::SecretText("tok"), "w1", {}, twist.settings(cursor_file));
  auto stream = restarted.start();
  ASSERT_TRUE(stream);
  EXPECT_EQ(take(**stream, 1), (std::vector<std::string>{"11 100/Al Text(new) creator=1"}));
  EXPECT_TRUE(restarted.stop());
}

TEST(TwistPoll, ConfiguredChannelsAreUsedAsGivenAndAnEmptyWorkspaceEndsTheLoop) {
  FakeTwist twist;
  // There is no saved mark for this thread, and the comment with id 1 is still expected to arrive.
  twist.set_comments(json::array({{{"id", 1}, {"creator", 1}, {"content", "x"}}}));
  {
    TwistAdapter adapter(extensions::SecretText("tok"), "w1", {"a&b"}, twist.settings());
    auto stream = adapter.start();
    ASSERT_TRUE(stream);
    auto message = (*stream)->recv(10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(std::get<std::string>(message->metadata.at("channel_id")), "a&b");
    EXPECT_EQ(std::get<std::string>(message->metadata.at("workspace_id")), "w1");
    EXPECT_EQ(message->thread_id, "100");
    EXPECT_TRUE(adapter.stop());
    // With channels configured, the workspace must not be asked for its list, and the token has to
    // go with the requests for threads and comments as well as the login.
    for (const auto& r : twist.requests()) {
      EXPECT_FALSE(r.target.starts_with("/api/v3/channels/get")) << r.target;
      EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.target;
    }
  }
  base::LogCapture logs;
  // The start succeeds although the listing is refused: only the token is checked there, and the
  // channels are the loop's concern.
  TwistAdapter adapter(extensions::SecretText("tok"), "empty", {}, twist.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Twist: no channels to poll"));
}

TEST(TwistPoll, AStopDuringAListingEndsTheCycleWithTheTwoStopLinesAndNoWarning) {
  FakeTwist twist;
  base::LogCapture logs;
  TwistAdapter adapter(extensions::SecretText("tok"), "w1", {"slow", "10"}, twist.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // Tells when the slow request has reached the server. Stopping before that would test a stop
  // between requests and not one during a listing.
  auto asked = [&] {
    for (const auto& r : twist.requests()) {
      if (r.target == "/api/v3/threads/get?channel_id=slow") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!asked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(asked());
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  std::vector<std::string> told;
  for (const auto& record : logs.records()) {
    // The prefix ends in a space, so lines that begin "Twist:" such as the one on polling are left
    // out unless they are warnings. Warnings are kept whatever their text, so an aborted request
    // that is reported as a failure breaks the comparison.
    if (record.level == base::LogLevel::warn || record.message.find("Twist ") == 0) {
      told.push_back(record.message);
    }
  }
  EXPECT_EQ(told, (std::vector<std::string>{"Twist adapter authenticated as Vel (id: 99)",
                                            "Twist adapter shutting down",
                                            "Twist polling loop stopped"}));
}

TEST(TwistAdapterStart, ARefusedTokenFailsAndAnAnswerWithoutIntegerIdNamesTheBotUnknown) {
  FakeTwist twist;
  twist.me_status = 401;
  TwistAdapter refused(extensions::SecretText("tok"), "w1", {}, twist.settings());
  auto started = refused.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Twist authentication failed");

  twist.me_status = 200;
  // The id is a string and the name is missing, yet the start goes through: both are shown as
  // "unknown".
  twist.me_answer = R"({"id":"99"})";
  base::LogCapture logs;
  TwistAdapter adapter(extensions::SecretText("tok"), "empty", {}, twist.settings());
  ASSERT_TRUE(adapter.start());
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Twist adapter authenticated as unknown (id: unknown)"));
  EXPECT_TRUE(adapter.stop());
}

TEST(TwistAdapterSend, RepliesArePostedAsCommentsOfTheThreadInPieces) {
  FakeTwist twist;
  TwistAdapter adapter(extensions::SecretText("tok"), "w1", {}, twist.settings());
  ChannelUser thread{"100", "Al", std::nullopt};
  // The adapter is not started, as sending needs no loop. 10,000 characters fit in one comment and
  // 10,001 need two, so the count of posts goes from 1 to 3.
  ASSERT_TRUE(adapter.send(thread, ChannelContent::text(std::string(10'000, 'a'))));
  EXPECT_EQ(twist.posted().size(), 1u);
  ASSERT_TRUE(adapter.send(thread, ChannelContent::text(std::string(10'001, 'b'))));
  EXPECT_EQ(twist.posted().size(), 3u);
  ASSERT_TRUE(adapter.send(thread, ChannelContent::text("")));
  // Empty text is still posted, as one comment. The thread's id is a string in the user and a
  // number in the body.
  EXPECT_EQ(twist.posted().back(), (json{{"thread_id", 100}, {"content", ""}}));
  // The thread is taken from the last argument and not from the user. "x1" is not a number and is
  // sent as 0; an image is replaced by a fixed text.
  ASSERT_TRUE(adapter.send_in_thread(thread, ChannelContent{ChannelContent::Image{"u", {}}}, "x1"));
  EXPECT_EQ(twist.posted().back(),
            (json{{"thread_id", 0}, {"content", "(Unsupported content type)"}}));
  twist.post_status = 404;
  auto failed = adapter.send(thread, ChannelContent::text("x"));
  ASSERT_FALSE(failed);
  // The error carries the status, its reason and the body of the answer.
  EXPECT_EQ(failed.error().text(), "Twist API error 404 Not Found: gone");
}

}  // namespace
}  // namespace velmiros::channels
