// The Discourse adapter against a loopback fake forum: the mark primed from the latest post at
// the start, the posts above it delivered oldest first (the bot's own, empty ones and those of
// other categories left out), the back-off of failed polls, the start's check, and replies posted
// into the topic named by the address or the thread.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/discourse/discourse_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// The post number is derived from the id: post 16 gets 8. The subtraction is unsigned, so an id
// below 8 would wrap to a huge number; the tests use 9 and up.
json post(std::uint64_t id, std::string username, std::string raw,
          std::string category = "support") {
  return {{"id", id},
          {"username", username},
          {"raw", raw},
          {"topic_id", 7},
          {"topic_slug", "help-wanted"},
          {"post_number", id - 8},
          {"category_slug", category}};
}

// The polling tests change the latest posts while the adapter is running, so that list, its status
// and the count of created posts are used under the mutex. The public fields have no such guard: a
// test sets them before the start or send that is to see them.
class FakeForum {
 public:
  int current_status = 200;
  std::string current_answer = R"({"current_user":{"username":"velbot"}})";
  std::vector<int> post_statuses;  // per created post; 200 past the end

  FakeForum()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          std::lock_guard lock(mutex_);
          const std::string& target = request.target;
          if (target == "/session/current.json") {
            c.respond(current_status, "", current_answer);
          } else if (target == "/posts.json" && request.method == "GET") {
            c.respond(latest_status, "", json{{"latest_posts", latest}}.dump());
          } else if (target == "/posts.json") {
            // The index is taken before the count goes up, so the first created post reads
            // post_statuses[0]. Refused posts count too, which keeps the list in step with the
            // requests.
            std::size_t at = created_++;
            int status = at < post_statuses.size() ? post_statuses[at] : 200;
            c.respond(status, "", status == 200 ? "{}" : "too long");
          } else {
            c.respond(404, "", "");
          }
        }) {}

  // List and status change under one lock, so a poll cannot see a new list with an old status.
  // Leaving out the status sets it back to 200.
  void set_latest(json list, int status = 200) {
    std::lock_guard lock(mutex_);
    latest = std::move(list);
    latest_status = status;
  }
  DiscourseSettings settings() const {
    DiscourseSettings settings;
    settings.poll_interval = 20ms;
    // The numbers in the back-off warnings count these units: with 5ms they still read "1s" and
    // "2s".
    settings.backoff_unit = 5ms;
    settings.request_timeout = 5s;
    return settings;
  }
  std::string url() const { return server_.url("//"); }
  // Reads the requests and not the answers, so posts the forum refused are included; the last test
  // relies on that to see the piece that got 422.
  std::vector<json> created() const {
    std::vector<json> out;
    for (auto& r : server_.requests()) {
      if (r.method == "POST") out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  json latest = json::array();
  int latest_status = 200;
  std::size_t created_ = 0;
  // Declared last, so that it is built after the state its handler uses and destroyed before it.
  FakeHttpServer server_;
};

// at() throws when the user id is missing, so a message without it fails the test. A mention shows
// by the presence of its key, whatever the value.
std::string describe(const ChannelMessage& m) {
  return m.platform_message_id + " " + m.sender.platform_id + "/" + m.sender.display_name + " " +
         content_debug_text(m.content) + " by " +
         std::get<std::string>(m.metadata.at(std::string(kMetaSenderUserId))) +
         (m.metadata.contains(std::string(kMetaWasMentioned)) ? " mentioned" : "");
}

TEST(DiscoursePoll, PostsAboveThePrimedMarkArriveOldestFirstAndOnce) {
  FakeForum forum;
  // Must be in place before start, which takes its mark from this list: post 10 sets it, so 10 and
  // 9 are old posts later on.
  forum.set_latest(json::array({post(10, "al", "before the start")}));
  base::LogCapture logs;
  DiscourseAdapter adapter(forum.url(), extensions::SecretText("key"), "system", {"support"},
                           forum.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  json named = post(12, "bo", "@VelBot /not a command");
  named["display_username"] = "Bo B";
  // The list runs newest first and has to be turned round. Above the mark, 15 is by the user the
  // session check named, 14 by the Api-Username and 13 in a category not asked for, which leaves
  // 11 and 12. In 11 the doubled space makes no empty argument. In 12 the mention is found despite
  // its capitals, and the slash after it makes no command.
  forum.set_latest(json::array({
      post(15, "velbot", "my own"),
      post(14, "system", "the key's user"),
      post(13, "cy", "elsewhere", "general"),
      named,
      post(11, "al", "/help me  now"),
      post(10, "al", "before the start"),
      post(9, "al", ""),
  }));
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto message = (*stream)->recv(10s);
    ASSERT_TRUE(message);
    got.push_back(describe(*message));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "discourse-post-11 7/al Command { name: help, args: [me, now] } by al",
                     "discourse-post-12 7/Bo B Text(@VelBot /not a command) by bo mentioned",
                 }));
  // Post 12 is listed again and must not come twice. Since posts come oldest first, a 13, 14 or 15
  // let through earlier would be waiting in the stream and arrive here in place of 16.
  forum.set_latest(json::array({post(16, "al", "next"), named}));
  auto next = (*stream)->recv(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->platform_message_id, "discourse-post-16");
  EXPECT_EQ(next->thread_id, "topic-7");
  EXPECT_TRUE(next->is_group);
  EXPECT_EQ(std::get<std::int64_t>(next->metadata.at("topic_id")), 7);
  EXPECT_EQ(std::get<std::int64_t>(next->metadata.at("post_number")), 8);
  EXPECT_EQ(std::get<std::string>(next->metadata.at("category")), "support");
  EXPECT_FALSE((*stream)->recv(100ms));
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Discourse adapter authenticated as velbot"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Discourse adapter shutting down"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Discourse polling loop stopped"));
  for (const auto& r : forum.requests()) {
    EXPECT_EQ(r.header("Api-Key"), "key") << r.target;
    EXPECT_EQ(r.header("Api-Username"), "system") << r.target;
  }
}

TEST(DiscoursePoll, FailedPollsBackOffWithTheErrorInTheWarning) {
  FakeForum forum;
  DiscourseAdapter adapter(forum.url(), extensions::SecretText("key"), "system", {},
                           forum.settings());
  base::LogCapture logs;
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // Set only after start has succeeded, so that the failure meets the polling loop and not the
  // start.
  forum.set_latest(json::array(), 500);
  const std::string second =
      "Discourse: poll error: Discourse: HTTP 500 Internal Server Error, backing off 2s";
  // Waits up to 3s. The back-off goes from 1 to 2, so once the second warning is there the first
  // has been logged as well.
  for (int i = 0; i < 300 && !logs.contains(base::LogLevel::warn, second); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(adapter.stop());
  EXPECT_TRUE(logs.contains(
      base::LogLevel::warn,
      "Discourse: poll error: Discourse: HTTP 500 Internal Server Error, backing off 1s"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, second));
}

TEST(DiscourseStart, ARefusedKeyFailsAndAnAnswerWithoutUserNamesTheKeysUser) {
  FakeForum forum;
  forum.current_status = 403;
  DiscourseAdapter refused(forum.url(), extensions::SecretText("key"), "system", {},
                           forum.settings());
  auto started = refused.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Discourse auth failed (HTTP 403 Forbidden)");

  forum.current_status = 200;
  forum.current_answer = R"({"current_user":null})";
  base::LogCapture logs;
  DiscourseAdapter adapter(forum.url(), extensions::SecretText("key"), "system", {},
                           forum.settings());
  // The returned stream is dropped at once; stop must succeed without a reader.
  ASSERT_TRUE(adapter.start());
  EXPECT_TRUE(adapter.stop());
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Discourse adapter authenticated as system"));
}

TEST(DiscourseSend, RepliesGoIntoTheTopicOfTheAddressOrTheThread) {
  FakeForum forum;
  DiscourseAdapter adapter(forum.url(), extensions::SecretText("key"), "system", {},
                           forum.settings());
  struct Case {
    std::string platform_id;
    std::optional<std::string> thread;
    std::string outcome;  // the topic posted to, or the error
  };
  // Without a thread the address must be a number above 0, and a leading plus is accepted. With a
  // thread the address does not matter: "x" is no topic, yet the reply goes out. The "topic-"
  // prefix is optional, and 0 passes here, unlike in the address.
  const Case cases[] = {
      {"42", std::nullopt, "42"},
      {"+42", std::nullopt, "42"},
      {"abc", std::nullopt, "Discourse: cannot send without topic_id in platform_id"},
      {"0", std::nullopt, "Discourse: cannot send without topic_id in platform_id"},
      {"", std::nullopt, "Discourse: cannot send without topic_id in platform_id"},
      {"-1", std::nullopt, "Discourse: cannot send without topic_id in platform_id"},
      {"x", "topic-42", "42"},
      {"x", "42", "42"},
      {"x", "topic-0", "0"},
      {"x", "topic-", "Discourse: invalid thread_id format"},
      {"x", "topic-x", "Discourse: invalid thread_id format"},
  };
  for (const auto& c : cases) {
    ChannelUser user{c.platform_id, "Al", std::nullopt};
    std::size_t before = forum.created().size();
    auto sent = c.thread ? adapter.send_in_thread(user, ChannelContent::text("hi"), *c.thread)
                         : adapter.send(user, ChannelContent::text("hi"));
    std::string outcome =
        sent ? std::to_string(forum.created().back()["topic_id"].get<int>()) : sent.error().text();
    EXPECT_EQ(outcome, c.outcome) << c.platform_id << " " << c.thread.value_or("-");
    EXPECT_EQ(forum.created().size(), before + (sent ? 1 : 0));
  }

  // Five posts above, the notice, then the first piece of the long reply; its second is refused.
  forum.post_statuses = {200, 200, 200, 200, 200, 200, 200, 422};
  ChannelUser topic{"42", "Al", std::nullopt};
  ASSERT_TRUE(adapter.send(topic, ChannelContent{ChannelContent::Image{"u", {}}}));
  EXPECT_EQ(forum.created().back(),
            (json{{"topic_id", 42}, {"raw", "(Unsupported content type)"}}));
  // The reply is cut into pieces of 32,000 characters: 70,000 make 32,000, 32,000 and 6,000. The
  // second piece is the eighth post and gets 422. The last body seen is 32,000 long, not 6,000,
  // which shows that sending stops at the first refusal.
  auto refused = adapter.send(topic, ChannelContent::text(std::string(70'000, 'a')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Discourse API error 422 Unprocessable Entity: too long");
  EXPECT_EQ(forum.created().back()["raw"].get<std::string>().size(), 32'000u);
}

}  // namespace
}  // namespace velmiros::channels
