// The Keybase adapter against a loopback fake of the local chat API: conversations listed and
// read, messages above each conversation's mark delivered (own, non-text and empty ones left out),
// the marks kept in their file, the filter of allowed teams, and replies addressed to a team
// topic or, for a direct conversation, as a direct message.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/keybase/keybase_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// One entry of a read result. The text body is filled in for other types too, so an "attachment"
// entry still carries a body and can be left out only by its type.
json text_message(std::int64_t id, std::string from, std::string body, std::string type = "text") {
  return json{{"msg",
               {{"id", id},
                {"sender", {{"username", from}, {"device_name", "phone"}}},
                {"content", {{"type", type}, {"text", {{"body", body}}}}}}}};
}

// The handler picks its answer from the method field of the posted JSON. It uses the members above
// server_, so server_ must stay last: it is then built after them and destroyed before them, and
// no request can meet a member that is already gone.
class FakeKeybase {
 public:
  // One conversation of each kind: a team with a topic, a team without one that the tests do not
  // allow, and a direct conversation. The handler reads this string without the mutex, so set it
  // before an adapter starts polling.
  std::string conversations = json{
      {"result",
       {{"conversations",
         json::array({
             {{"channel", {{"members_type", "team"}, {"name", "acme"}, {"topic_name", "dev"}}}},
             {{"channel", {{"members_type", "team"}, {"name", "other"}}}},
             {{"channel", {{"members_type", "impteamnative"}, {"name", "alice,velbot"}}}},
         })}}}}.dump();
  // Counts from 1 over the whole life of the fake, not per adapter.send call. Zero refuses
  // nothing, because the first send is already number 1.
  int send_fail_at = 0;

  FakeKeybase()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          // With exceptions turned off, a body that does not parse gives a discarded value, which
          // is not an object. The method then stays empty and the request ends in the 400 branch.
          json body = json::parse(request.body, nullptr, false);
          std::string method = body.is_object() ? body.value("method", "") : "";
          if (method == "list") {
            c.respond(200, "", conversations);
          } else if (method == "read") {
            std::string name = body["params"]["options"]["channel"].value("name", "");
            // The tests replace the messages through set_read while an adapter may be polling, so
            // both sides take the mutex. A name that was never set gets a null entry here and is
            // answered with "messages": null.
            std::lock_guard lock(mutex_);
            c.respond(200, "", json{{"result", {{"messages", reads[name]}}}}.dump());
          } else if (method == "send") {
            // The number is taken once and used for both the status and the body, so the two agree
            // even if sends overlap.
            int n = ++sends_;
            c.respond(n == send_fail_at ? 500 : 200, "", n == send_fail_at ? "boom" : "{}");
          } else {
            c.respond(400, "", "{}");
          }
        }) {}

  void set_read(std::string name, json messages) {
    std::lock_guard lock(mutex_);
    reads[std::move(name)] = std::move(messages);
  }
  std::string url() const { return server_.url("/api"); }
  // Filters what the server recorded by method. Refused requests are recorded as well, so a send
  // answered with 500 still counts.
  std::vector<json> bodies(std::string_view method) const {
    std::vector<json> out;
    for (const auto& r : server_.requests()) {
      json body = json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("method", "") == method) out.push_back(body);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, json> reads;
  std::atomic<int> sends_{0};
  FakeHttpServer server_;
};

// The short poll interval lets several polls pass within the 200 ms in which the first test
// expects silence. Leaving out marks passes an empty path.
KeybaseSettings fast(const FakeKeybase& fake, std::filesystem::path marks = {}) {
  KeybaseSettings settings;
  settings.api_url = fake.url();
  settings.request_timeout = 5s;
  settings.poll_interval = 20ms;
  settings.backoff_unit = 10ms;
  settings.marks_file = std::move(marks);
  return settings;
}

std::string describe(const ChannelMessage& m) {
  std::string out = m.platform_message_id + " " + m.sender.platform_id + "/" +
                    m.sender.display_name + " " + content_debug_text(m.content) +
                    (m.is_group ? " group" : " direct");
  // Only the presence of the key is looked at, not its value.
  if (m.metadata.contains("was_mentioned")) out += " mentioned";
  return out;
}

TEST(KeybasePoll, MessagesAboveTheMarkArriveOnceFromAllowedTeamsAndDirectConversations) {
  test_support::TestDir dir;
  auto marks = dir.path() / "channels" / "keybase.json";
  FakeKeybase kb;
  // The bot's own message has the highest id, 9, and stands before 4 to 7. The marks file must
  // still end at 7, so an own message may not raise the mark, or 6 and 7 would be lost.
  kb.set_read("acme",
              json::array({text_message(3, "al", "hello"), text_message(9, "velbot", "own"),
                           text_message(4, "al", "file", "attachment"), text_message(5, "al", ""),
                           text_message(6, "al", "/status now please"),
                           text_message(7, "al", "hey @velbot")}));
  // This message would be deliverable in an allowed team, so its absence below comes from the team
  // filter and not from an empty conversation.
  kb.set_read("other", json::array({text_message(1, "bo", "not allowed")}));
  kb.set_read("alice,velbot", json::array({text_message(2, "alice", "direct hi")}));
  base::LogCapture logs;
  {
    // The list names only acme, yet the direct conversation must arrive too: the filter applies to
    // teams. The scope ends this adapter before its file is read and a second one takes over.
    KeybaseAdapter adapter("velbot", extensions::SecretText("paper key words"), {"acme"},
                           fast(kb, marks));
    auto stream = adapter.start();
    ASSERT_TRUE(stream) << stream.error().text();
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
      auto m = (*stream)->recv(10s);
      ASSERT_TRUE(m);
      got.push_back(describe(*m));
    }
    // The sender id joins conversation and topic with a colon, and the direct conversation, which
    // has no topic_name, gets "general".
    EXPECT_EQ(got, (std::vector<std::string>{
                       "3 acme:dev/al Text(hello) group",
                       "6 acme:dev/al Command { name: status, args: [now, please] } group",
                       "7 acme:dev/al Text(hey @velbot) group mentioned",
                       "2 alice,velbot:general/alice Text(direct hi) direct",
                   }));
    // Later polls hand over nothing again.
    EXPECT_FALSE((*stream)->recv(200ms));
    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE((*stream)->recv(10s));
  }
  // The test does not create the channels directory, so saving the marks has to. The keys are the
  // same conversation ids that the messages carried.
  EXPECT_EQ(json::parse(*base::read_whole_file(marks)),
            (json{{"acme:dev", 7}, {"alice,velbot:general", 2}}));
  // The disallowed team is listed but must never be read, so the filter has to act before the read
  // request.
  for (const auto& read : kb.bodies("read")) {
    EXPECT_NE(read["params"]["options"]["channel"]["name"], "other");
    EXPECT_EQ(read["params"]["options"]["pagination"], (json{{"num", 20}}));
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Keybase adapter starting for user velbot"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Keybase adapter shutting down"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Keybase polling loop stopped"));

  // Message 7 is offered again beside 8. Only the marks file links the two adapters, so receiving
  // 8 first shows that the mark was loaded from it.
  kb.set_read("acme",
              json::array({text_message(7, "al", "hey @velbot"), text_message(8, "al", "new")}));
  KeybaseAdapter restarted("velbot", extensions::SecretText("k"), {"acme"}, fast(kb, marks));
  auto stream = restarted.start();
  ASSERT_TRUE(stream);
  auto m = (*stream)->recv(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(describe(*m), "8 acme:dev/al Text(new) group");
  EXPECT_TRUE(restarted.stop());
}

TEST(KeybaseAdapterSend, RepliesGoToTheTeamTopicOrAsADirectMessageInPieces) {
  FakeKeybase kb;
  // This adapter is never started, so it has no listed conversations to consult: team or direct
  // must follow from the recipient id alone.
  KeybaseAdapter adapter("velbot", extensions::SecretText("k"), {}, fast(kb));
  // Only the first colon separates team and topic: "acme:dev:ops" becomes team acme with topic
  // "dev:ops". Without a colon, as in the next send, the topic is "general".
  ASSERT_TRUE(adapter.send({"acme:dev:ops", "", std::nullopt}, ChannelContent::text("a")));
  ASSERT_TRUE(
      adapter.send({"acme", "", std::nullopt}, ChannelContent{ChannelContent::Voice{"u", 1}}));
  // An empty text still makes one request, which the count of three below relies on.
  ASSERT_TRUE(adapter.send({"alice,velbot:general", "", std::nullopt}, ChannelContent::text("")));
  auto sends = kb.bodies("send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0], json::parse(R"({"method":"send","params":{"options":{"channel":
      {"members_type":"team","name":"acme","topic_name":"dev:ops"},"message":{"body":"a"}}}})"));
  EXPECT_EQ(sends[1]["params"]["options"]["channel"],
            (json{{"members_type", "team"}, {"name", "acme"}, {"topic_name", "general"}}));
  EXPECT_EQ(sends[1]["params"]["options"]["message"]["body"], "(Unsupported content type)");
  EXPECT_EQ(sends[2]["params"]["options"]["channel"],
            (json{{"members_type", "impteamnative"}, {"name", "alice,velbot"}}));

  // Three sends are already counted, so the long text starts at number 4, and number 5 is its
  // second piece. The total of 5 shows that nothing is sent after the refusal, neither a retry nor
  // another piece.
  kb.send_fail_at = 5;
  auto refused =
      adapter.send({"acme:dev", "", std::nullopt}, ChannelContent::text(std::string(25'000, 'x')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Keybase API error 500 Internal Server Error: boom");
  EXPECT_EQ(kb.bodies("send").size(), 5u);
}

TEST(KeybaseAdapterStart, OnlyAChatApiOnThisMachineIsUsed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:5222/api", true},
      {"http://127.8.9.1:80/api", true},
      {"http://localhost:5222/api", true},
      {"http://[::1]:5222/api", true},
      {"http://10.0.0.5:5222/api", false},
      {"https://keybase.example/api", false},
      {"http://127.0.0.1.example.com/api", false},
      {"http://localhost.example/api", false},
      {"http://127.0.0.1@example.com/api", false},
      {"http://127.0.0.1:x/api", false},
      {"http://127.0.0.1/api", true},
      {"http://127.0.0/api", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false}};
  for (const auto& [url, local] : cases) EXPECT_EQ(keybase_api_is_local(url), local) << url;
  KeybaseSettings settings;
  // An address on the local network is still another machine, so start must return an error, and
  // that error quotes the configured URL.
  settings.api_url = "http://192.168.1.9:5222/api";
  KeybaseAdapter adapter("velbot", extensions::SecretText("k"), {}, settings);
  auto started = adapter.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "Keybase chat API must be on this machine, not http://192.168.1.9:5222/api");
}

}  // namespace
}  // namespace velmiros::channels
