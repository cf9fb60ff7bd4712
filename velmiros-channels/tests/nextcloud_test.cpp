// The Nextcloud Talk adapter against a loopback fake of its OCS API: the reading of chat message
// objects (a table), the chat poll after each room's mark, the marks kept in their file so that a
// restarted adapter replays nothing, the credential check and the replies.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/nextcloud/nextcloud_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  std::string out = m->platform_message_id + " " + m->sender.platform_id + "/" +
                    m->sender.display_name + " " + content_debug_text(m->content);
  if (m->thread_id) out += " ref=" + *m->thread_id;
  if (m->metadata.contains("was_mentioned")) out += " mentioned";
  out += " actor=" + std::get<std::string>(m->metadata.at("actor_id"));
  return out;
}

json chat_message(json changes = json::object()) {
  json m{{"id", 41},
         {"actorId", "al"},
         {"actorDisplayName", "Al"},
         {"message", "hello"},
         {"messageType", "comment"}};
  m.merge_patch(changes);
  return m;
}

TEST(NextcloudMessage, ChatMessagesBecomeMessagesAndSystemOwnOrEmptyOnesAreDropped) {
  struct Case {
    const char* name;
    json object;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"comment", chat_message(), "41 room1/Al Text(hello) actor=al"},
      {"no type", chat_message({{"messageType", nullptr}}), "41 room1/Al Text(hello) actor=al"},
      {"system", chat_message({{"messageType", "system"}}), "none"},
      {"own", chat_message({{"actorId", "vel"}}), "none"},
      {"empty", chat_message({{"message", ""}}), "none"},
      {"no id", chat_message({{"id", nullptr}}), "0 room1/Al Text(hello) actor=al"},
      {"empty reference", chat_message({{"referenceId", ""}}),
       "41 room1/Al Text(hello) ref= actor=al"},
      {"mention",
       chat_message(
           {{"message", "hi {mention-user1}"},
            {"messageParameters", {{"mention-user1", {{"type", "user"}, {"id", "vel"}}}}}}),
       "41 room1/Al Text(hi {mention-user1}) mentioned actor=al"},
      {"command", chat_message({{"message", "//deploy  prod  now"}}),
       "41 room1/Al Command { name: deploy, args: [prod, now] } actor=al"},
      {"tab", chat_message({{"message", "/cmd\targ"}}),
       "41 room1/Al Command { name: cmd\targ, args: [] } actor=al"},
      {"space first", chat_message({{"message", " /help"}}), "41 room1/Al Text( /help) actor=al"},
      {"no names", chat_message({{"actorId", nullptr}, {"actorDisplayName", nullptr}}),
       "41 room1/unknown Text(hello) actor="},
  };
  for (const auto& c : cases) {
    std::int64_t id = -1;
    EXPECT_EQ(describe(parse_nextcloud_message(c.object, "room1", "vel", id)), c.expected)
        << c.name;
  }
}

class FakeNextcloud {
 public:
  int me_status = 200;
  std::string me = R"({"ocs":{"data":{"id":"vel"}}})";
  std::string rooms = R"({"ocs":{"data":[{"token":"room1"},{"name":"x"},{"token":"r/2"}]}})";
  int post_fail_at = 0;

  FakeNextcloud()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          const std::string& target = request.target;
          if (target == "/ocs/v2.php/cloud/user?format=json") {
            c.respond(me_status, "", me);
          } else if (target == "/ocs/v2.php/apps/spreed/api/v4/room?format=json") {
            c.respond(200, "", rooms);
          } else if (target.starts_with("/ocs/v2.php/apps/spreed/api/v4/room/room1/chat?")) {
            std::lock_guard lock(mutex_);
            if (chat.empty()) {
              c.respond(304, "", "");
            } else {
              c.respond(200, "", json{{"ocs", {{"data", chat}}}}.dump());
              chat = json::array();
            }
          } else if (target.starts_with("/ocs/v2.php/apps/spreed/api/v4/room/")) {
            c.respond(404, "", "{}");
          } else if (target.starts_with("/ocs/v2.php/apps/spreed/api/v1/chat/")) {
            int n = ++posts_;
            c.respond(n == post_fail_at ? 413 : 201, "", n == post_fail_at ? "too long" : "{}");
          } else {
            c.respond(500, "", "{}");
          }
        }) {}

  void set_chat(json list) {
    std::lock_guard lock(mutex_);
    chat = std::move(list);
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
  json chat = json::array();
  std::atomic<int> posts_{0};
  FakeHttpServer server_;
};

NextcloudSettings fast(std::filesystem::path marks = {}) {
  NextcloudSettings settings;
  settings.request_timeout = 5s;
  settings.poll_timeout = 5s;
  settings.poll_interval = 20ms;
  settings.backoff_unit = 5ms;
  settings.marks_file = std::move(marks);
  return settings;
}

TEST(NextcloudPoll, MessagesAfterTheRoomsMarkArriveOnceAndARestartReplaysNothing) {
  test_support::TestDir dir;
  auto marks = dir.path() / "channels" / "nextcloud.json";
  FakeNextcloud nc;
  nc.set_chat(json::array({chat_message(), chat_message({{"id", 43}, {"message", "second"}}),
                           chat_message({{"id", 42}, {"message", "third"}}),
                           chat_message({{"id", 50}, {"actorId", "vel"}})}));
  base::LogCapture logs;
  {
    NextcloudAdapter adapter(nc.url() + "//", extensions::SecretText("tok"), {}, fast(marks));
    auto stream = adapter.start();
    ASSERT_TRUE(stream) << stream.error().text();
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto m = (*stream)->recv(10s);
      ASSERT_TRUE(m);
      got.push_back(describe(*m));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"41 room1/Al Text(hello) actor=al",
                                             "43 room1/Al Text(second) actor=al",
                                             "42 room1/Al Text(third) actor=al"}));
    for (int i = 0;
         i < 200 && nc.requests_to("/ocs/v2.php/apps/spreed/api/v4/room/room1/").size() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE((*stream)->recv(10s));
  }
  auto polls = nc.requests_to("/ocs/v2.php/apps/spreed/api/v4/room/room1/");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].target,
            "/ocs/v2.php/apps/spreed/api/v4/room/room1/chat?format=json&lookIntoFuture=1&limit=100"
            "&lastKnownMessageId=0");
  EXPECT_TRUE(polls[1].target.ends_with("&lastKnownMessageId=43")) << polls[1].target;
  EXPECT_EQ(polls[0].header("OCS-APIRequest"), "true");
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(nc.requests_to("/ocs/v2.php/apps/spreed/api/v4/room/r%2F2/chat?").empty());
  EXPECT_EQ(json::parse(*base::read_whole_file(marks)), (json{{"r/2", 0}, {"room1", 43}}));
  for (const char* line :
       {"Nextcloud Talk adapter authenticated as vel", "Nextcloud Talk: polling 2 room(s)",
        "Nextcloud Talk adapter shutting down", "Nextcloud Talk polling loop stopped"}) {
    EXPECT_TRUE(logs.contains(base::LogLevel::info, line)) << line;
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "Nextcloud: chat poll returned 404 Not Found for room r/2"));

  NextcloudAdapter restarted(nc.url(), extensions::SecretText("tok"), {"room1"}, fast(marks));
  auto stream = restarted.start();
  ASSERT_TRUE(stream);
  for (int i = 0; i < 200 && nc.requests_to("/ocs/v2.php/apps/spreed/api/v4/room/room1/").size() <
                                 polls.size() + 1;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto later = nc.requests_to("/ocs/v2.php/apps/spreed/api/v4/room/room1/");
  ASSERT_GT(later.size(), polls.size());
  EXPECT_TRUE(later[polls.size()].target.ends_with("&lastKnownMessageId=43"));
  EXPECT_TRUE(restarted.stop());
}

TEST(NextcloudAdapterStart, ARefusedTokenFailsAndARoomListWithoutRoomsEndsTheStream) {
  FakeNextcloud nc;
  nc.me_status = 401;
  NextcloudAdapter refused(nc.url(), extensions::SecretText("tok"), {}, fast());
  auto started = refused.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Nextcloud authentication failed");
  EXPECT_TRUE(nc.requests_to("/ocs/v2.php/apps/spreed/api/v4/room").empty());

  nc.me_status = 200;
  nc.me = "{}";
  nc.rooms = R"({"ocs":{"meta":{"status":"failure"},"data":{}}})";
  base::LogCapture logs;
  NextcloudAdapter adapter(nc.url(), extensions::SecretText("tok"), {}, fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Nextcloud Talk adapter authenticated as unknown"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Nextcloud Talk: no rooms to poll"));
}

TEST(NextcloudAdapterSend, RepliesArePostedInPiecesUntilTheFirstRefusal) {
  FakeNextcloud nc;
  NextcloudAdapter adapter(nc.url(), extensions::SecretText("tok"), {}, fast());
  ChannelUser room{"room1", "Al", std::nullopt};
  ASSERT_TRUE(adapter.send(room, ChannelContent{ChannelContent::Command{"x", {}}}));
  nc.post_fail_at = 3;
  auto refused = adapter.send(room, ChannelContent::text(std::string(70'000, 'a')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Nextcloud Talk API error 413 Payload Too Large: too long");
  auto posts = nc.requests_to("/ocs/v2.php/apps/spreed/api/v1/chat/room1");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(json::parse(posts[0].body), (json{{"message", "(Unsupported content type)"}}));
  EXPECT_EQ(json::parse(posts[1].body).at("message").get<std::string>().size(), 32'000u);
  EXPECT_TRUE(adapter.send_typing(room));
  EXPECT_EQ(nc.requests_to("/").size(), 3u);
}

}  // namespace
}  // namespace velmiros::channels
