// The Pumble adapter: event bodies as a table, and the adapter against a loopback fake of the
// REST API with signed, unsigned, badly signed, stale, replayed and oversized events posted to
// its own listener; replies in pieces, in threads, and refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/pumble/pumble_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "webhook_post.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using testing::call;

// Takes Pumble events from request body to channel message and replies from message to API calls.
// read_pumble_event is tried alone first; then the adapter gets a fake API to authenticate and
// post to, while call sends requests to the adapter's own listener. signed_headers signs with the
// secret given to the adapter, so a test decides which requests pass. The order matters: start
// authenticates, the listener binds afterwards in the background, and wait_bound must give the
// port before anything is posted.
constexpr const char* kSecret = "sign-s3cret";

// Puts the HTTP answer first and the message's fields after it. A missing thread shows as "-" and
// an empty one as nothing. Metadata values that are not strings would throw in get.
std::string describe(const PumbleEventOutcome& outcome) {
  std::string out = outcome.answer;
  if (const auto& m = outcome.message) {
    out += " " + m->platform_message_id + "|" + m->sender.platform_id + "|" +
           m->sender.display_name + "|" + content_debug_text(m->content) + "|" +
           (m->is_group ? "group" : "direct") + "|" + m->thread_id.value_or("-");
    for (const auto& [key, value] : m->metadata)
      out += "|" + key + "=" + std::get<std::string>(value);
  }
  return out;
}

TEST(PumbleEvents, BodiesBecomeMessagesByTheirType) {
  // The sender's id is the channel, because replies go there, and the user is kept in the
  // metadata: user U1 in channel C1 gives "C1" and "user_id=U1". A top-level text takes precedence
  // even when empty, so the nested one is then not used. The type is matched with its case, and an
  // event by "BOT", the bot id passed in, gives no message.
  struct Case {
    const char* body;
    const char* outcome;
  } cases[] = {
      {R"({"type":"url_verification","challenge":"c1"})", R"({"challenge":"c1"})"},
      {R"({"type":"url_verification"})", R"({"challenge":""})"},
      {R"({"type":"message.new","text":"hi","user":"U1","channel":"C1","ts":"5"})",
       "{} 5|C1|unknown|Text(hi)|group|-|ts=5|user_id=U1"},
      {R"({"type":"Message","text":"hi","user":"U1"})", "{}"},
      {R"({"type":"message","message":{"text":"nested"},"user_id":"U1","channel_id":"C2",
          "channel_type":"im","user_name":"Ann","thread_ts":""})",
       "{} |C2|Ann|Text(nested)|direct||user_id=U1"},
      {R"({"type":"message","text":"","message":{"text":"nested"},"user":"U1"})", "{}"},
      {R"({"type":"message","text":"from me","user":"BOT"})", "{}"},
      {R"({"type":"message","text":"/status now","user":"U1","timestamp":"7"})",
       "{} 7||unknown|Command { name: status, args: [now] }|group|-|ts=7|user_id=U1"},
      {R"(["message"])", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(read_pumble_event(json::parse(c.body), "BOT")), c.outcome) << c.body;
  }
  // Without any user id the event is the bot's own when the bot's id is empty too.
  EXPECT_FALSE(read_pumble_event(json::parse(R"({"type":"message","text":"x"})"), "").message);
}

// The signature covers the timestamp and the body together, so neither can be changed without
// signing again. It must stay the third header, as the badly signed case edits it by index.
std::vector<base::HttpHeader> signed_headers(const std::string& body, std::int64_t millis) {
  const std::string stamp = std::to_string(millis);
  return {{"Content-Type", "application/json"},
          {"X-Pumble-Request-Timestamp", stamp},
          {"X-Pumble-Request-Signature", pumble_signature(kSecret, stamp, body)}};
}

TEST(PumbleAdapterTest, OnlySignedFreshEventsArriveOnceAndRepliesGoOutInPieces) {
  // POSTs from this index on are answered with 500. 1000 is more than the test sends, so at first
  // nothing is refused. Both counters are atomic because the server's handler uses them as well as
  // the test.
  std::atomic<int> refuse_from{1000};
  // Counts POSTs alone, starting at 0; the GET for authentication leaves it unchanged.
  std::atomic<int> posts{0};
  FakeHttpServer api([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.method == "GET") {
      // Has both ids with different values, so the log line below shows that bot_id is the one
      // taken.
      c.respond(200, "", R"({"user_id":7,"bot_id":"B0T"})");
    } else if (posts++ >= refuse_from) {
      c.respond(500, "", "down");
    } else {
      c.respond(200, "", "{}");
    }
  });
  PumbleSettings settings;
  settings.api_base = api.url("/v1");
  base::LogCapture logs;
  // Port 0 lets the system choose a free port.
  PumbleAdapter adapter(extensions::SecretText("tok"), extensions::SecretText(kSecret), 0,
                        settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Pumble adapter authenticated (bot_id: B0T)"));
  const auto port = testing::wait_bound(adapter);
  ASSERT_NE(port, 0);
  // The log names the configured port, 0, and not the one the system chose.
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Pumble webhook server listening on 127.0.0.1:0"));

  const std::string body = R"({"type":"message","text":"hello","user":"U1","channel":"C1"})";
  const auto now = base::now_unix_millis();
  auto good = signed_headers(body, now);
  auto unsigned_headers = std::vector<base::HttpHeader>{{"Content-Type", "application/json"}};
  auto bad = signed_headers(body, now);
  // Swaps the first character for one that is sure to differ, keeping the length, so that the
  // value alone is wrong.
  bad[2].value[0] = bad[2].value[0] == 'a' ? 'b' : 'a';
  // The cases run in order and share one adapter: "replayed" is a replay because "signed" sent the
  // same headers just before. It still gets 200, but no second message. The stale stamp is
  // 3,600,000 ms, one hour, old. The body "x" is signed correctly, so its 400 comes from the JSON
  // and not from the signature. The oversized body has 2 MiB and a signature that does not fit it,
  // yet the answer is 413.
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    std::vector<base::HttpHeader> headers;
    long status;
  } cases[] = {
      {"unsigned", "POST", "/pumble/events", body, unsigned_headers, 401},
      {"badly signed", "POST", "/pumble/events", body, bad, 401},
      {"stale", "POST", "/pumble/events", body, signed_headers(body, now - 3600 * 1000), 401},
      {"signed", "POST", "/pumble/events", body, good, 200},
      {"replayed", "POST", "/pumble/events", body, good, 200},
      {"oversized", "POST", "/pumble/events", std::string(2 << 20, ' '), good, 413},
      {"not JSON", "POST", "/pumble/events", "x", signed_headers("x", now), 400},
      {"GET", "GET", "/pumble/events", "", {}, 405},
      {"other path", "POST", "/events", body, good, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(port, c.method, c.path, c.body, c.headers).status, c.status) << c.what;
  }
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hello)");
  EXPECT_EQ(message->sender.platform_id, "C1");
  // The replay brought nothing more.
  EXPECT_EQ((*stream)->recv(200ms).error(), base::WaitError::timed_out);

  // One character over the size of a piece: it goes out as 4000 and 1.
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(4001, 'x'))));
  ASSERT_TRUE(adapter.send_in_thread(message->sender,
                                     ChannelContent{ChannelContent::Image{"http://i", {}}}, "T9"));
  auto requests = api.requests();
  // One authentication, two pieces of the long text and one thread reply.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1/auth.test");
  EXPECT_EQ(requests[1].target, "/v1/messages");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(json::parse(requests[1].body),
            (json{{"channel", "C1"}, {"text", std::string(4000, 'x')}}));
  EXPECT_EQ(json::parse(requests[2].body)["text"], "x");
  EXPECT_FALSE(json::parse(requests[2].body).contains("thread_ts"));
  // The whole body is compared, so an extra field would fail too.
  EXPECT_EQ(json::parse(requests[3].body),
            (json{{"channel", "C1"}, {"text", "(Unsupported content type)"}, {"thread_ts", "T9"}}));

  // The second of three pieces refused: the third is not posted.
  posts = 0;
  // 8001 characters make pieces of 4000, 4000 and 1. The first is post 0 and passes, the second is
  // post 1 and gets the 500, so the count ends at 2.
  refuse_from = 1;
  EXPECT_EQ(testing::error_of(
                adapter.send(message->sender, ChannelContent::text(std::string(8001, 'y')))),
            "Pumble API error 500 Internal Server Error: down");
  EXPECT_EQ(posts.load(), 2);
  // Puts the count at the limit, so the very next post is refused. Thread replies have an error
  // text of their own.
  posts = 1;
  EXPECT_EQ(
      testing::error_of(adapter.send_in_thread(message->sender, ChannelContent::text("z"), "T")),
      "Pumble thread reply error 500 Internal Server Error: down");

  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Pumble adapter shutting down"));
  // With the listener gone the call gets no HTTP status and gives -1.
  EXPECT_EQ(call(port, "POST", "/pumble/events", body, good).status, -1);
  // A start after the stop ends its new task at once.
  auto again = adapter.start();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->recv(10s).error(), base::WaitError::closed);
}

TEST(PumbleAdapterTest, StartFailsWithoutASecretOrWithARefusedToken) {
  FakeHttpServer api([](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    c.respond(401, "", "no");
  });
  PumbleSettings settings;
  settings.api_base = api.url("/v1");
  PumbleAdapter unsigned_adapter(extensions::SecretText("tok"), extensions::SecretText(""), 0,
                                 settings);
  EXPECT_EQ(testing::error_of(unsigned_adapter.start()),
            "Pumble signing secret missing: events cannot be verified");
  PumbleAdapter refused(extensions::SecretText("tok"), extensions::SecretText(kSecret), 0,
                        settings);
  EXPECT_EQ(testing::error_of(refused.start()), "Pumble authentication failed");
  // Authentication comes before the listener, so a refused start leaves no port bound.
  EXPECT_EQ(refused.bound_port(), 0);

  // An answer nested past the reader's bound is no answer, like one that is not JSON.
  FakeHttpServer deep([](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    // Well-formed JSON, 100,000 arrays deep, so the depth and not the syntax is what gets it
    // refused.
    c.respond(200, "", std::string(100000, '[') + std::string(100000, ']'));
  });
  settings.api_base = deep.url("/v1");
  PumbleAdapter nested(extensions::SecretText("tok"), extensions::SecretText(kSecret), 0, settings);
  EXPECT_EQ(testing::error_of(nested.start()), "Pumble: auth.test answer is not JSON");
  EXPECT_EQ(nested.bound_port(), 0);
}

TEST(PumbleAdapterTest, ATakenPortEndsTheStreamAfterAStartThatSucceeded) {
  FakeHttpServer api([](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    // Valid JSON without any id: the start goes on and logs the bot as unknown.
    c.respond(200, "", "[]");
  });
  PumbleSettings settings;
  settings.api_base = api.url("/v1");
  base::LogCapture logs;
  PumbleAdapter first(extensions::SecretText("t"), extensions::SecretText(kSecret), 0, settings);
  ASSERT_TRUE(first.start());
  const auto port = testing::wait_bound(first);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Pumble adapter authenticated (bot_id: unknown)"));
  // Takes the port the first adapter holds; the first must stay alive until the end for the bind
  // to fail.
  PumbleAdapter second(extensions::SecretText("t"), extensions::SecretText(kSecret), port,
                       settings);
  auto stream = second.start();
  // The bind happens after start has returned, so the failure shows up as a closed stream and not
  // as an error of start.
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  // The second server says where it listens before its bind is refused.
  const std::string listening =
      "Pumble webhook server listening on 127.0.0.1:" + std::to_string(port);
  std::vector<std::string> told;
  for (const auto& record : logs.records()) {
    if (record.message == listening || record.message.starts_with("Pumble webhook bind failed: ")) {
      // Both texts are cut at 27 characters, which drops the system's wording of the bind error
      // and keeps enough to tell the two lines apart.
      told.push_back(record.message.substr(0, 27));
    }
  }
  EXPECT_EQ(told, (std::vector<std::string>{"Pumble webhook server liste",
                                            "Pumble webhook bind failed:"}));
}

}  // namespace
}  // namespace velmiros::channels
