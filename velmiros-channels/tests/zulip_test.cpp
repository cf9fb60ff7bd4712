// The Zulip adapter against a loopback fake of its REST API: the reading of queue events (a table
// of events), the start's credential check and registration, the long poll with the last event id
// and the registration of a new queue when the old one expired, and the replies' addressing.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/zulip/zulip_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// Checks the Zulip adapter in two ways. Hand-built events go straight through `parse_zulip_event`,
// and the outcome is turned into one line that names optional parts only when present. The other
// tests run the adapter against `FakeZulip`, which answers registrations and polls from scripted
// queues and records the requests. The event test fills those queues before the start, because the
// event loop takes from them in order; it then reads the stream, stops the adapter and compares
// requests and log lines.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  std::string out = m->platform_message_id + " " + m->sender.platform_id + "/" +
                    m->sender.display_name + " " + content_debug_text(m->content) +
                    (m->is_group ? " group" : " direct");
  if (m->thread_id) out += " topic=" + *m->thread_id;
  if (m->metadata.contains("was_mentioned")) out += " mentioned";
  if (auto it = m->metadata.find(kMetaSenderUserId); it != m->metadata.end()) {
    out += " by=" + std::get<std::string>(it->second);
  }
  return out;
}

// Builds a valid stream event and applies `changes` to the inner message as a JSON merge patch: a
// given key replaces the old value whole, and a null removes the key, which is how the cases for
// absent fields are made. The event id 1 and the message id 11 differ on purpose of comparison:
// the first drives polling, the second becomes the message's id.
json stream_message(json changes = json::object()) {
  json m{{"id", 11},           {"type", "stream"},           {"display_recipient", "general"},
         {"subject", "plans"}, {"sender_email", "al@zulip"}, {"sender_full_name", "Al"},
         {"sender_id", 5},     {"content", "hello"}};
  m.merge_patch(changes);
  return json{{"type", "message"}, {"id", 1}, {"message", m}};
}

TEST(ZulipEvent, MessageEventsBecomeMessagesAndEverythingElseIsDropped) {
  // In a direct message `display_recipient` is an array of people instead of a stream name, so the
  // sender's address serves as the platform id.
  json direct = stream_message({{"type", "private"},
                                {"display_recipient", json::array({{{"email", "al@zulip"}}})},
                                {"subject", ""}});
  json mentioned = stream_message();
  // The flags sit on the event, beside the message and not inside it.
  mentioned["flags"] = json::array({"read", "mentioned"});
  struct Case {
    const char* name;
    json event;
    std::vector<std::string> streams;
    std::string expected;
  };
  // The stream list limits stream messages only, so `direct` passes with {"other"}. Stream names
  // and the bot's own address are compared with case: "General" does not admit "general", and
  // "Bot@zulip" is not taken for the bot. Commands split at runs of spaces, so "/agent  switch
  // coder" gives agent with two arguments, while a tab stays part of the name.
  const std::vector<Case> cases = {
      {"stream", stream_message(), {}, "11 general/Al Text(hello) group topic=plans by=5"},
      {"direct", direct, {"other"}, "11 al@zulip/Al Text(hello) direct by=5"},
      {"mention", mentioned, {}, "11 general/Al Text(hello) group topic=plans mentioned by=5"},
      {"listed stream",
       stream_message(),
       {"x", "general"},
       "11 general/Al Text(hello) group topic=plans by=5"},
      {"other stream", stream_message(), {"General"}, "none"},
      {"own", stream_message({{"sender_email", "bot@zulip"}}), {}, "none"},
      {"own in other case",
       stream_message({{"sender_email", "Bot@zulip"}}),
       {},
       "11 general/Al Text(hello) group topic=plans by=5"},
      {"empty", stream_message({{"content", ""}}), {}, "none"},
      {"no content", stream_message({{"content", nullptr}}), {}, "none"},
      {"heartbeat", json{{"type", "heartbeat"}, {"id", 3}}, {}, "none"},
      {"command",
       stream_message({{"content", "/agent  switch  coder"}}),
       {},
       "11 general/Al Command { name: agent, args: [switch, coder] } group topic=plans by=5"},
      {"tab in command",
       stream_message({{"content", "/cmd\tmore"}}),
       {},
       "11 general/Al Command { name: cmd\tmore, args: [] } group topic=plans by=5"},
      {"double slash",
       stream_message({{"content", "//x"}}),
       {},
       "11 general/Al Command { name: x, args: [] } group topic=plans by=5"},
      {"no names",
       stream_message({{"id", nullptr}, {"sender_full_name", nullptr}, {"sender_id", nullptr}}),
       {},
       " general/unknown Text(hello) group topic=plans"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_zulip_event(c.event, "bot@zulip", c.streams)), c.expected) << c.name;
  }
}

// Answers by request path. Registrations and polls each take the next scripted answer, and every
// accepted path has a fallback or a fixed reply, so the adapter may go on polling after the script
// has run out.
class FakeZulip {
 public:
  int me_status = 200;
  std::string me = R"({"full_name":"Vel Bot"})";
  std::deque<std::pair<int, std::string>> registers{
      {200, R"({"queue_id":"q1","last_event_id":-1})"}};
  std::deque<std::pair<int, std::string>> polls;
  // Counts sends from 1, so 0 refuses none and 5 refuses the fifth since the fake was built.
  int send_fail_at = 0;

  FakeZulip()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          const std::string& target = request.target;
          if (target == "/api/v1/users/me") {
            c.respond(me_status, "", me);
          } else if (target == "/api/v1/register") {
            auto answer = pop(registers, {500, "{}"});
            c.respond(answer.first, "", answer.second);
          } else if (target.starts_with("/api/v1/events?")) {
            // Status 0 is never sent; it marks an exhausted script. The reply is then an empty
            // event list after 50 ms, which imitates a quiet long poll and keeps the adapter from
            // spinning until it is stopped.
            auto answer = pop(polls, {0, ""});
            if (answer.first == 0) {
              c.pause(50ms);
              answer = {200, R"({"events":[]})"};
            }
            c.respond(answer.first, "", answer.second);
          } else if (target == "/api/v1/messages") {
            int n = ++sends_;
            c.respond(n == send_fail_at ? 400 : 200, "",
                      n == send_fail_at ? "no such stream" : "{}");
          } else {
            c.respond(404, "", "{}");
          }
        }) {}

  std::string url() const { return server_.url(""); }
  std::vector<FakeHttpServer::Request> requests_to(std::string_view prefix) const {
    std::vector<FakeHttpServer::Request> out;
    for (const auto& r : server_.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  // Takes the front answer under the lock, since requests may be handled at the same time, and
  // gives `otherwise` when the list is empty.
  std::pair<int, std::string> pop(std::deque<std::pair<int, std::string>>& list,
                                  std::pair<int, std::string> otherwise) {
    std::lock_guard lock(mutex_);
    if (list.empty()) return otherwise;
    auto front = list.front();
    list.pop_front();
    return front;
  }

  std::mutex mutex_;
  std::atomic<int> sends_{0};
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  FakeHttpServer server_;
};

// The small backoff unit keeps the retries after scripted failures from slowing the tests.
ZulipSettings fast() {
  ZulipSettings settings;
  settings.request_timeout = 5s;
  settings.poll_timeout = 5s;
  settings.backoff_unit = 10ms;
  return settings;
}

TEST(ZulipEvents, ThePollCarriesTheLastEventIdAndAnExpiredQueueIsRegisteredAgain) {
  FakeZulip zulip;
  // Answers the second registration; without it the fake would reply 500 once the first queue has
  // expired.
  zulip.registers.push_back({200, R"({"queue_id":"q2","last_event_id":40})"});
  json first = stream_message();
  first["id"] = 7;
  json heartbeat{{"type", "heartbeat"}, {"id", 9}};
  // Four polls in order: two events with ids 7 and 9, a body that is no JSON, the expiry of the
  // queue, and a message on the new queue. The second poll must ask from 9, so the heartbeat
  // advances the id although it yields no message. The fourth must ask q2 from 40, the id given at
  // registration, and not from 9.
  zulip.polls = {
      {200, json{{"events", json::array({first, heartbeat})}}.dump()},
      {200, "not json"},
      {400, R"({"result":"error","code":"BAD_EVENT_QUEUE_ID"})"},
      {200, json{{"events", json::array({stream_message({{"content", "again"}})})}}.dump()}};
  base::LogCapture logs;
  ZulipAdapter adapter(zulip.url() + "/", "bot@zulip", extensions::SecretText("key"), {"general"},
                       fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  auto one = (*stream)->recv(10s);
  auto two = (*stream)->recv(10s);
  // A failed receive is described as "none", so the comparison fails with a readable text instead
  // of reading an absent message.
  EXPECT_EQ(describe(one ? std::optional(*one) : std::nullopt),
            "11 general/Al Text(hello) group topic=plans by=5");
  EXPECT_EQ(describe(two ? std::optional(*two) : std::nullopt),
            "11 general/Al Text(again) group topic=plans by=5");
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));

  auto polls = zulip.requests_to("/api/v1/events?");
  // Only a lower bound holds, because the loop may poll again before the stop reaches it.
  ASSERT_GE(polls.size(), 4u);
  EXPECT_EQ(polls[0].target, "/api/v1/events?queue_id=q1&last_event_id=-1&dont_block=false");
  EXPECT_EQ(polls[1].target, "/api/v1/events?queue_id=q1&last_event_id=9&dont_block=false");
  EXPECT_EQ(polls[3].target, "/api/v1/events?queue_id=q2&last_event_id=40&dont_block=false");
  EXPECT_EQ(polls[0].header("Authorization"), "Basic " + base::base64_encode("bot@zulip:key"));
  auto registers = zulip.requests_to("/api/v1/register");
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Percent-encoded JSON: the event types are ["message"] and the narrow is
  // [["stream","general"]], one pair for the one configured stream.
  EXPECT_EQ(registers[0].body,
            "event_types=%5B%22message%22%5D&narrow=%5B%5B%22stream%22%2C%22general%22%5D%5D");
  for (const char* line :
       {"Zulip adapter authenticated as Vel Bot", "Zulip event queue registered: q1",
        "Zulip: event queue expired, re-registering", "Zulip: re-registered queue q2",
        "Zulip adapter shutting down", "Zulip event loop stopped"}) {
    EXPECT_TRUE(logs.contains(base::LogLevel::info, line)) << line;
  }
  // The expiry is itself a 400, so that one poll causes both this warning and the new
  // registration.
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Zulip poll returned 400 Bad Request"));
}

TEST(ZulipAdapterStart, EachFailedStepOfTheStartHasItsOwnText) {
  struct Case {
    int me_status;
    std::pair<int, std::string> registered;
    std::string error;
  };
  // The cases follow the order of the start: credentials, registration status, `queue_id`, then
  // `last_event_id`. The 1.5 shows that a number which is not an integer counts as missing.
  const std::vector<Case> cases = {
      {401, {200, "{}"}, "Zulip authentication failed"},
      {200, {400, "bad narrow"}, "Zulip register failed 400 Bad Request: bad narrow"},
      {200, {200, R"({"last_event_id":1})"}, "Missing queue_id in register response"},
      {200,
       {200, R"({"queue_id":"q","last_event_id":1.5})"},
       "Missing last_event_id in register response"},
  };
  for (const auto& c : cases) {
    FakeZulip zulip;
    zulip.me_status = c.me_status;
    // Replaces the default successful answer, so the adapter meets this case's registration first.
    zulip.registers = {c.registered};
    ZulipAdapter adapter(zulip.url(), "bot@zulip", extensions::SecretText("key"), {}, fast());
    auto started = adapter.start();
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error().text(), c.error);
  }
}

TEST(ZulipAdapterSend, AddressesGetDirectMessagesStreamsATopicAndPiecesStopAtARefusal) {
  FakeZulip zulip;
  // This adapter is never started: sending needs neither the credential check nor an event queue.
  ZulipAdapter adapter(zulip.url(), "bot@zulip", extensions::SecretText("key"), {}, fast());
  // An address with an @ gets a direct message, and a plain name is a stream with the default
  // topic. Giving a thread overrides this: the third send goes out as a stream message although
  // its address has an @.
  ASSERT_TRUE(adapter.send({"al@zulip", "Al", std::nullopt}, ChannelContent::text("hi & bye")));
  ASSERT_TRUE(adapter.send({"general", "Al", std::nullopt}, ChannelContent::text("")));
  ASSERT_TRUE(adapter.send_in_thread({"al@zulip", "Al", std::nullopt},
                                     ChannelContent{ChannelContent::Location{1, 2}}, "plans"));
  auto sent = zulip.requests_to("/api/v1/messages");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, "type=direct&to=al%40zulip&content=hi%20%26%20bye");
  EXPECT_EQ(sent[1].body, "type=stream&to=general&content=&topic=VelmirOS");
  EXPECT_EQ(sent[2].body,
            "type=stream&to=al%40zulip&content=%28Unsupported%20content%20type%29&topic=plans");

  // Three sends went before, so number 5 is the second piece of the long text. The total of 5
  // requests shows that nothing followed the refusal.
  zulip.send_fail_at = 5;
  auto refused =
      adapter.send({"general", "", std::nullopt}, ChannelContent::text(std::string(25'000, 'a')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Zulip send error 400 Bad Request: no such stream");
  EXPECT_EQ(zulip.requests_to("/api/v1/messages").size(), 5u);
}

}  // namespace
}  // namespace velmiros::channels
