// The DingTalk group-robot adapter: the signature and the callback mapping as tables, the
// callback listener with signed, unsigned, badly signed, stale, replayed and oversized calls,
// and the signed sending against a loopback fake of the robot send webhook.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/dingtalk/dingtalk_adapter.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

constexpr const char* kSecret = "SECdingtalk";
// Holds characters that percent-encoding changes, so a token placed in the address unencoded would
// be noticed.
constexpr const char* kToken = "tok+en/=";

TEST(DingTalkSign, IsTheBase64MacOfTheStampAndSecret) {
  // The secret serves twice: as the key of the MAC and, after the decimal stamp and a newline, as
  // the end of the signed text.
  EXPECT_EQ(compute_dingtalk_sign(kSecret, 1700000000000),
            base::base64_encode(hmac_sha256(kSecret, std::string("1700000000000\n") + kSecret)));
  // A negative stamp keeps its minus sign in the signed text.
  EXPECT_EQ(compute_dingtalk_sign("", -5), base::base64_encode(hmac_sha256("", "-5\n")));
  // An HMAC-SHA256 is 32 bytes, and base64 turns 32 bytes into 44 characters, padding included.
  EXPECT_EQ(compute_dingtalk_sign(kSecret, 0).size(), 44u);
}

// Flattens a message for the table. The lookup of conversation_id throws if the entry is missing,
// so a message has to carry it even when the callback named no conversation; it is then empty, as
// in the case without a sender.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  return m->sender.platform_id + "|" + m->sender.display_name + "|" +
         (m->is_group ? "group" : "direct") + "|" + content_debug_text(m->content) + "|" +
         std::get<std::string>(m->metadata.at("conversation_id"));
}

TEST(DingTalkCallback, TextMessagesBecomeMessages) {
  // Takes json and not a string, so that a case can pass content of the wrong type, such as the
  // number 5.
  auto body = [](json content) {
    return json{{"msgtype", "text"},      {"text", {{"content", std::move(content)}}},
                {"senderId", "u1"},       {"senderNick", "Ann"},
                {"conversationId", "c1"}, {"conversationType", "2"}};
  };
  // Only the string "2" marks a group: the number 2 is read as a direct message.
  json numeric_group = body("hi");
  numeric_group["conversationType"] = 2;
  json anonymous = {{"msgtype", "text"}, {"text", {{"content", "hi"}}}};
  struct Case {
    std::string name;
    json body;
    std::string message;
  } cases[] = {
      {"a group text", body("  hello \n"), "u1|Ann|group|Text(hello)|c1"},
      {"a command", body("/help  me  now"),
       "u1|Ann|group|Command { name: help, args: [me, now] }|c1"},
      {"two slashes", body("//reset"), "u1|Ann|group|Command { name: reset, args: [] }|c1"},
      {"a lone slash", body("/"), "u1|Ann|group|Command { name: , args: [] }|c1"},
      {"a numeric conversation type", numeric_group, "u1|Ann|direct|Text(hi)|c1"},
      {"no sender", anonymous, "unknown|Unknown|direct|Text(hi)|"},
      {"only blanks", body("   "), "none"},
      {"content not a string", body(5), "none"},
      {"a picture", json{{"msgtype", "picture"}}, "none"},
  };
  // Content is trimmed before it is examined, leading slashes are stripped from a command name, so
  // that //reset gives reset, and content that is blank or not a string gives no message.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_dingtalk_callback(c.body)), c.message) << c.name;
  }
}

// The adapter is started on port 0, so the real port is known once the listener is bound. Waits up
// to five seconds; a result of 0 means that it was not bound in time.
std::uint16_t wait_for_port(const DingTalkAdapter& adapter) {
  for (int i = 0; i < 500 && adapter.bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
  return adapter.bound_port();
}

struct Call {
  std::string name;
  std::string body;
  // Without a value the header is left out altogether, which is not the same as sending it empty.
  std::optional<std::string> timestamp;
  std::optional<std::string> sign;
  std::string content_type = "application/json";
  // The HTTP status the listener is expected to answer with.
  long status;
};

// Returns -1 when the request itself fails, a value that matches none of the expected statuses, so
// a dead listener fails the case by name.
long post(std::uint16_t port, const Call& call) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.headers = {{"Content-Type", call.content_type}};
  if (call.timestamp) request.headers.push_back({"timestamp", *call.timestamp});
  if (call.sign) request.headers.push_back({"sign", *call.sign});
  request.body = call.body;
  auto response = base::http_request(std::move(request));
  return response ? response->status : -1;
}

TEST(DingTalkAdapterTest, OnlySignedFreshFirstCallsReachTheStream) {
  DingTalkSettings settings;
  // Small enough that the 5000 blanks of the oversized case exceed it, while the other bodies fit.
  settings.max_body_bytes = 4096;
  base::LogCapture logs;
  DingTalkAdapter adapter(extensions::SecretText(kToken), extensions::SecretText(kSecret), 0,
                          settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  const std::uint16_t port = wait_for_port(adapter);
  ASSERT_NE(port, 0);
  // Read once, so that the stamps and signatures of the table agree and the replayed call repeats
  // the first one exactly.
  const std::int64_t now = base::now_unix_millis();
  auto stamp = [](std::int64_t ms) { return std::to_string(ms); };
  auto sign = [](std::int64_t ms) { return compute_dingtalk_sign(kSecret, ms); };
  const std::string text =
      R"({"msgtype":"text","text":{"content":"hello"},"msgId":"m1","senderId":"u1"})";
  // Used just in calls that must be refused; if one got through, Text(again) would show up among
  // the received texts.
  const std::string other = R"({"msgtype":"text","text":{"content":"again"},"msgId":"m2"})";
  const std::string edge = R"({"msgtype":"text","text":{"content":"edge"},"msgId":"m3"})";
  // The edge of the window is an hour back, less a margin for the time the calls take.
  const std::int64_t hour_ago = now - 3600000 + 5000;
  // The order matters: the replay has to come after the signed call it repeats. It is answered 200
  // like the first but must not deliver a second message. The stale stamp lies an hour and about
  // five seconds back, just beyond the window.
  Call calls[] = {
      {"signed", text, stamp(now), sign(now), "application/json", 200},
      {"unsigned", text, std::nullopt, std::nullopt, "application/json", 403},
      {"badly signed", other, stamp(now), compute_dingtalk_sign("other", now), "application/json",
       403},
      {"percent-encoded sign", other, stamp(now), encode_path_segment(sign(now)),
       "application/json", 403},
      {"a stamp that is no number, signed for 0", other, "+", sign(0), "application/json", 403},
      {"stale", other, stamp(now - 3600001 - 5000), sign(now - 3600001 - 5000), "application/json",
       403},
      {"replayed", text, stamp(now), sign(now), "application/json", 200},
      {"not JSON", "nope", stamp(now), sign(now), "application/json", 400},
      {"no JSON type", text, stamp(now), sign(now), "text/plain", 415},
      {"oversized", std::string(5000, ' ') + "{}", stamp(now), sign(now), "application/json", 413},
      {"an hour back", edge, stamp(hour_ago), sign(hour_ago), "application/json", 200},
  };
  for (const auto& c : calls) EXPECT_EQ(post(port, c), c.status) << c.name;
  std::vector<std::string> texts;
  // Of the three calls answered with 200, two deliver: the first call and the one near the edge of
  // the window. The empty queue checked afterwards shows that the replay added nothing.
  for (int i = 0; i < 2; ++i) {
    auto message = (*stream)->recv(5s);
    ASSERT_TRUE(message);
    texts.push_back(content_debug_text(message->content));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Text(hello)", "Text(edge)"}));
  EXPECT_EQ((*stream)->try_recv().error(), base::WaitError::empty);
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "DingTalk: invalid signature"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "DingTalk: stale timestamp"));
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(5s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "DingTalk webhook server stopped"));
}

TEST(DingTalkAdapterTest, WithoutASecretTheAdapterDoesNotStart) {
  DingTalkAdapter adapter(extensions::SecretText(kToken), extensions::SecretText(""), 0);
  // An empty secret is refused at the start, before a listener could accept callbacks signed with
  // an empty key.
  EXPECT_EQ(adapter.start().error().text(),
            "DingTalk: a signing secret is required to verify callbacks");
}

TEST(DingTalkAdapterTest, RepliesAreSignedChunksAndAFailureStopsTheRest) {
  std::atomic<int> posts{0};
  // The number, counted from 1, of the post to answer with 500; zero fails none.
  std::atomic<int> fail_post{0};
  // The handler reads this by reference. It is changed between sends, when no request is under
  // way.
  std::string answer = R"({"errcode":0,"errmsg":"ok"})";
  FakeHttpServer robot([&](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    int number = ++posts;
    if (number == fail_post) {
      c.respond(500, "", "down");
    } else {
      c.respond(200, "", answer);
    }
  });
  DingTalkSettings settings;
  settings.api_base = robot.url("");
  settings.chunk_pause = 1ms;
  DingTalkAdapter adapter(extensions::SecretText(kToken), extensions::SecretText(kSecret), 0,
                          settings);
  const ChannelUser nobody{"ignored", "", std::nullopt};
  ASSERT_TRUE(adapter.send(nobody, ChannelContent::text(std::string(45000, 'x'))));
  auto requests = robot.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : requests) {
    auto body = json::parse(r.body);
    EXPECT_EQ(body["msgtype"], "text");
    sizes.push_back(body["text"]["content"].get<std::string>().size());
    // The token and the signature travel percent-encoded; the signature is that of the stamp.
    ASSERT_TRUE(r.target.starts_with("/robot/send?access_token=tok%2Ben%2F%3D&timestamp="))
        << r.target;
    // 11 is the length of "&timestamp=", and the 6 further down is that of "&sign=".
    auto stamp_at = r.target.find("&timestamp=") + 11;
    auto sign_at = r.target.find("&sign=");
    // The adapter stamps each piece by its own clock, so the stamp is read back from the address
    // and the expected signature computed from it.
    auto stamp = std::stoll(r.target.substr(stamp_at, sign_at - stamp_at));
    EXPECT_EQ(r.target.substr(sign_at + 6),
              encode_path_segment(compute_dingtalk_sign(kSecret, stamp)));
  }
  // 45000 characters make two full pieces of 20000 and a rest of 5000, in that order.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20000, 20000, 5000}));
  EXPECT_EQ(json::parse(requests[0].body)["text"]["content"].get<std::string>().size(), 20000u);

  // Counting starts again, so the second of three pieces fails. Two posts in all show that the
  // third was not tried.
  posts = 0;
  fail_post = 2;
  EXPECT_EQ(adapter.send(nobody, ChannelContent::text(std::string(45000, 'x'))).error().text(),
            "DingTalk API error 500 Internal Server Error: down");
  EXPECT_EQ(posts, 2);
  fail_post = 0;
  // These answers come with HTTP 200, so the verdict rests on the body: errcode has to be the
  // integer 0. The string "0", the float 0.0 and a missing code all count as errors, reported with
  // errmsg or, without one, as "unknown".
  struct Answer {
    std::string body;
    std::string error;
  } answers[] = {
      {R"({"errcode":"0"})", "DingTalk error: unknown"},
      {R"({"errcode":0.0})", "DingTalk error: unknown"},
      {R"({"errmsg":"bad"})", "DingTalk error: bad"},
      {R"({"errcode":310000,"errmsg":"sign not match"})", "DingTalk error: sign not match"},
  };
  for (const auto& a : answers) {
    answer = a.body;
    // An image goes out as a short placeholder text, so each send makes one post and meets one
    // answer.
    EXPECT_EQ(adapter.send(nobody, {ChannelContent::Image{"u", std::nullopt}}).error().text(),
              a.error)
        << a.body;
  }
  EXPECT_EQ(json::parse(robot.requests().back().body)["text"]["content"],
            "(Unsupported content type)");
}

}  // namespace
}  // namespace velmiros::channels
