// The LinkedIn adapter against a loopback fake of its REST API: the messages created after the
// watermark delivered in the order of the answer (the organisation's own and malformed ones left
// out), the back-off of failed polls, the organisation check of the start and replies sent as
// organisation messages of at most 3000 bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <mutex>
#include <nlohmann/json.hpp>

#include "poll_stop_check.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/linkedin/linkedin_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// A scripted loopback server plays the remote API while a real adapter polls it and posts to it. A
// test fills in the answers first, builds the adapter with shortened waits, and then reads results
// from three places: the message stream, the captured log and the server's record of requests. The
// adapter is declared after the fake, so it is destroyed first and does not outlive the server it
// talks to. Polling goes on in the background, so the tests wait with time limits for a message or
// a log line.
constexpr std::string_view kListTarget =
    "/v2/organizationMessages?q=organization&organization=urn%3Ali%3Aorganization%3A12345&count=50";

class FakeLinkedIn {
 public:
  // A listing answered only after this pause, and the listings asked for so far.
  std::chrono::milliseconds list_pause{0};
  // Atomic because the server's handler raises it while the test reads it from its own thread
  // without the mutex.
  std::atomic<int> listings{0};
  int org_status = 200;
  std::string org_answer = R"({"localizedName":"Velmir Ltd"})";
  std::vector<int> post_statuses;  // per message post; 201 past the end

  FakeLinkedIn()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          // One lock covers the whole answer, so a listing's elements and status belong together.
          // It is also held through list_pause, so a set_elements call made during a paused
          // listing waits for that listing to end.
          std::lock_guard lock(mutex_);
          const std::string& target = request.target;
          // A prefix match lets any organisation id through; tests check the exact id afterwards
          // in the recorded requests.
          if (target.starts_with("/v2/organizations/")) {
            c.respond(org_status, "", org_answer);
          } else if (target == kListTarget) {
            // Counted before the pause, so a test that sees the number rise knows a listing is
            // still waiting for its answer.
            ++listings;
            if (list_pause.count() > 0) c.pause(list_pause);
            c.respond(list_status, "", json{{"elements", elements}}.dump());
          } else if (target == "/v2/organizationMessages") {
            // The index runs over the whole life of the fake, not per send() call, so a scripted
            // refusal has to count the posts of earlier sends too.
            std::size_t at = posts_++;
            int status = at < post_statuses.size() ? post_statuses[at] : 201;
            c.respond(status, "", status == 201 ? "" : "throttled");
          } else {
            c.respond(404, "", "");
          }
        }) {}

  // Replaces the whole listing and its status in one step under the lock, so a poll sees either
  // the old pair or the new one. Leaving the status out sets it back to 200. The list stays in
  // place and is repeated on each later poll until the next call.
  void set_elements(json list, int status = 200) {
    std::lock_guard lock(mutex_);
    elements = std::move(list);
    list_status = status;
  }
  // Waits are cut to milliseconds to keep the tests fast, while request_timeout stays at 5s,
  // longer than the 3s pause of the stop test, so that a slow listing is not mistaken for a
  // timed-out one.
  LinkedInSettings settings() const {
    LinkedInSettings settings;
    settings.api_base = server_.url("/v2");
    settings.poll_interval = 20ms;
    settings.backoff_unit = 5ms;
    settings.request_timeout = 5s;
    settings.piece_pause = 1ms;
    return settings;
  }
  // The filter is a plain prefix, and the listing target itself begins with
  // "/v2/organizationMessages". Counting posts by that prefix works in the send test because its
  // adapter is not started and so makes no listings.
  std::vector<FakeHttpServer::Request> requests(std::string_view prefix) const {
    std::vector<FakeHttpServer::Request> out;
    for (auto& r : server_.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  json elements = json::array();
  int list_status = 200;
  std::size_t posts_ = 0;
  // Declared last so that it is constructed after, and destroyed before, the mutex and the answers
  // its handler uses through the captured this.
  FakeHttpServer server_;
};

// The sender's name is derived from the id, "m1" giving "Nm1", so an expected line shows that name
// and message come from the same element.
json element(std::string id, std::int64_t created_at, std::string from, std::string text) {
  return {{"id", id},
          {"createdAt", created_at},
          {"from", from},
          {"fromName", "N" + id},
          {"body", {{"text", text}}}};
}

// Folds the compared fields into one line, with "-" for a missing thread, so a mismatch prints
// readably.
std::string describe(const ChannelMessage& m) {
  return m.platform_message_id + " " + m.sender.platform_id + "/" + m.sender.display_name + " " +
         content_debug_text(m.content) + " thread=" + m.thread_id.value_or("-");
}

TEST(LinkedInPoll, MessagesAfterTheWatermarkArriveOnceAndTheOrganisationsOwnAreDropped) {
  FakeLinkedIn linkedin;
  LinkedInAdapter adapter(extensions::SecretText("tok"), "12345", linkedin.settings());
  // The capture is in place before start(), because the authentication line checked below is
  // logged during the start.
  base::LogCapture logs;
  // A minute ahead of the clock, so these elements count as newer than the adapter's start however
  // long the set-up takes; the "old" element at 1000 ms lies far before it.
  auto later = base::unix_millis(std::chrono::system_clock::now()) + 60'000;
  json threaded = element("m2", later + 2000, "urn:li:person:bo", "/help me  now");
  // Both thread fields are present, conversationId as a number and threadId as a string; the
  // expected line takes "t9". The two spaces in the text must not produce an empty command
  // argument.
  threaded["conversationId"] = 5;
  threaded["threadId"] = "t9";
  linkedin.set_elements(json::array({
      element("m1", later + 1000, "urn:li:person:al", "hello"),
      threaded,
      element("own", later + 5000, "urn:li:organization:12345", "we wrote this"),
      element("old", 1000, "urn:li:person:al", "before the start"),
      {{"id", "notext"}, {"createdAt", later + 3000}, {"body", {{"text", ""}}}},
  }));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto message = (*stream)->recv(10s);
    ASSERT_TRUE(message);
    got.push_back(describe(*message));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "m1 urn:li:person:al/Nm1 Text(hello) thread=-",
                     "m2 urn:li:person:bo/Nm2 Command { name: help, args: [me, now] } thread=t9",
                 }));
  // The organisation's own newer message did not move the watermark past a later reply.
  linkedin.set_elements(json::array({element("m3", later + 3000, "urn:li:person:al", "again")}));
  // m3 is stamped later + 3000: above m2 at later + 2000, but below the organisation's own element
  // at later + 5000. Had that one raised the watermark, m3 would be dropped and this read would
  // time out.
  auto third = (*stream)->recv(10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->platform_message_id, "m3");
  EXPECT_EQ(std::get<std::string>(third->metadata.at("organization_id")),
            "urn:li:organization:12345");
  // The fake still lists m3 at each poll, and 100 ms spans several polls at a 20 ms interval, so
  // silence here shows that the watermark moved past m3.
  EXPECT_FALSE((*stream)->recv(100ms));
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "LinkedIn adapter authenticated for org: Velmir Ltd"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "LinkedIn adapter shutting down"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "LinkedIn polling loop stopped"));
  auto polls = linkedin.requests(kListTarget);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(polls[0].header("X-Restli-Protocol-Version"), "2.0.0");
  EXPECT_EQ(polls[0].header("LinkedIn-Version"), "202401");
}

TEST(LinkedInPoll, RefusedPollsBackOffWithTheStatusInTheWarning) {
  FakeLinkedIn linkedin;
  // The listing is refused but the organisation lookup still answers 200, so the start succeeds
  // and the failure shows up inside the polling loop.
  linkedin.set_elements(json::array(), 401);
  LinkedInAdapter adapter(extensions::SecretText("tok"), "12345", linkedin.settings());
  base::LogCapture logs;
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // The second wait is double the first. The text counts in seconds although backoff_unit is 5 ms
  // here, so the logged "2s" is not the real delay of this test.
  const std::string second =
      "LinkedIn: poll error: LinkedIn: HTTP 401 Unauthorized, backing off 2s";
  // Waits at most 300 times 10 ms, about 3 seconds, and leaves as soon as the second warning
  // appears; by then the first one has been logged as well.
  for (int i = 0; i < 300 && !logs.contains(base::LogLevel::warn, second); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(adapter.stop());
  EXPECT_TRUE(
      logs.contains(base::LogLevel::warn,
                    "LinkedIn: poll error: LinkedIn: HTTP 401 Unauthorized, backing off 1s"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, second));
}

TEST(LinkedInParse, AnElementNeedsAnIdAndATextAndTakesFallbacksForTheRest) {
  struct Case {
    json element;
    std::string expected;  // id|text|from|name|created, "" for none
  };
  // The name comes from fromName, then senderName, then a fixed text. A creation time counts when
  // it is an integer that fits 64 signed bits: the fraction, the string and 18446744073709551615
  // all read as 0 without losing the message. A numeric id, an empty text or a missing body gives
  // no message.
  const Case cases[] = {
      {json{{"id", "a"}, {"body", {{"text", "hi"}}}}, "a|hi|unknown|LinkedIn User|0"},
      {json{{"id", "a"}, {"body", {{"text", "hi"}}}, {"senderName", "S"}, {"createdAt", 7}},
       "a|hi|unknown|S|7"},
      {json{{"id", "a"}, {"body", {{"text", "hi"}}}, {"fromName", "F"}, {"senderName", "S"}},
       "a|hi|unknown|F|0"},
      {json{{"id", "a"}, {"body", {{"text", "hi"}}}, {"createdAt", 1700000000000.5}},
       "a|hi|unknown|LinkedIn User|0"},
      {json{{"id", "a"}, {"body", {{"text", "hi"}}}, {"createdAt", "1"}},
       "a|hi|unknown|LinkedIn User|0"},
      {json{{"id", "a"}, {"body", {{"text", "hi"}}}, {"createdAt", 18446744073709551615u}},
       "a|hi|unknown|LinkedIn User|0"},
      {json{{"id", 5}, {"body", {{"text", "hi"}}}}, ""},
      {json{{"id", "a"}, {"body", {{"text", ""}}}}, ""},
      {json{{"id", "a"}}, ""},
  };
  for (const auto& c : cases) {
    auto read = parse_linkedin_message(c.element);
    // A successful read contains four separators, so it cannot be confused with the empty string
    // that stands for no message.
    std::string got = read ? read->id + "|" + read->text + "|" + read->from + "|" +
                                 read->sender_name + "|" + std::to_string(read->created_at)
                           : "";
    EXPECT_EQ(got, c.expected) << c.element.dump();
  }
  // A bare id gets the organisation prefix, while a value that is already a URN of another kind
  // passes through unchanged.
  EXPECT_EQ(linkedin_organization_urn("12345"), "urn:li:organization:12345");
  EXPECT_EQ(linkedin_organization_urn("urn:li:company:7"), "urn:li:company:7");
}

TEST(LinkedInStart, TheOrganisationIsLookedUpByItsIdAndARefusalFailsTheStart) {
  FakeLinkedIn linkedin;
  // An answer without localizedName does not fail the start; the log line then shows the fixed
  // name "LinkedIn Org".
  linkedin.org_answer = "{}";
  base::LogCapture logs;
  LinkedInAdapter company(extensions::SecretText("tok"), "urn:li:company:7", linkedin.settings());
  // The returned stream is dropped at the end of this statement, and the stop must still succeed
  // without a reader.
  ASSERT_TRUE(company.start());
  EXPECT_TRUE(company.stop());
  // The server records all requests, so back() picks the latest lookup. A company URN goes into
  // the path whole, whereas the organisation URN of the second adapter is cut down to "12345".
  EXPECT_EQ(linkedin.requests("/v2/organizations/").back().target,
            "/v2/organizations/urn:li:company:7");
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "LinkedIn adapter authenticated for org: LinkedIn Org"));

  linkedin.org_status = 401;
  LinkedInAdapter refused(extensions::SecretText("tok"), "urn:li:organization:12345",
                          linkedin.settings());
  auto started = refused.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "LinkedIn auth failed (HTTP 401 Unauthorized)");
  EXPECT_EQ(linkedin.requests("/v2/organizations/").back().target, "/v2/organizations/12345");
}

TEST(LinkedInSend, ALongReplyIsSentInPiecesAndARefusedPieceStopsTheRest) {
  FakeLinkedIn linkedin;
  // The fifth post is refused: the 7000-byte reply uses the first three entries, the image reply
  // the fourth, and the first piece of the last reply meets the 429.
  linkedin.post_statuses = {201, 201, 201, 201, 429};
  LinkedInAdapter adapter(extensions::SecretText("tok"), "12345", linkedin.settings());
  ChannelUser person{"urn:li:person:al", "Al", std::nullopt};
  // Sending works without a prior start(). 7000 bytes split into 3000, 3000 and 1000.
  ASSERT_TRUE(adapter.send(person, ChannelContent::text(std::string(7000, 'a'))));
  auto posts = linkedin.requests("/v2/organizationMessages");
  ASSERT_EQ(posts.size(), 3u);
  json first = json::parse(posts[0].body);
  EXPECT_EQ(first["recipients"], json::array({"urn:li:person:al"}));
  EXPECT_EQ(first["organization"], "urn:li:organization:12345");
  EXPECT_EQ(first["messageType"], "MEMBER_TO_MEMBER");
  EXPECT_EQ(first["body"]["text"].get<std::string>().size(), 3000u);
  EXPECT_EQ(json::parse(posts[2].body)["body"]["text"].get<std::string>().size(), 1000u);
  ASSERT_TRUE(adapter.send(person, ChannelContent{ChannelContent::Image{"u", {}}}));
  EXPECT_EQ(json::parse(linkedin.requests("/v2/organizationMessages").back().body)["body"]["text"],
            "(Unsupported content type)");
  // 4000 bytes would make two pieces. The first is refused, the second is not posted, and the
  // total stays at 3 + 1 + 1 = 5.
  auto refused = adapter.send(person, ChannelContent::text(std::string(4000, 'b')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "LinkedIn API error 429 Too Many Requests: throttled");
  EXPECT_EQ(linkedin.requests("/v2/organizationMessages").size(), 5u);
}

TEST(LinkedInPoll, AStopDuringAListingEndsTheLoopWithItsStopLinesAndNoWarning) {
  FakeLinkedIn fake;
  fake.list_pause = 3s;
  base::LogCapture logs;
  LinkedInAdapter adapter(extensions::SecretText("tok"), "12345", fake.settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // The helper receives the listings counter, so it can tell when a request is under way, and the
  // start of the poll warning that must not appear in the log.
  testing::expect_quiet_stop_during_listing(adapter, *stream, fake.listings, logs,
                                            "LinkedIn: poll error", "LinkedIn");
}

}  // namespace
}  // namespace velmiros::channels
