// The LINE adapter: the signature check and the event mapping as tables, and the adapter
// against a loopback fake of the Messaging API with signed, unsigned, badly signed, replayed,
// stale and oversized webhook calls posted to its own listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/line/line_adapter.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// The two credentials serve opposite directions: the secret verifies incoming webhook calls, while
// the token goes out as the bearer of API requests.
constexpr const char* kSecret = "line-secret";
constexpr const char* kToken = "line-token";

// The MAC is 32 bytes, which Base64 turns into 44 characters ending in a single "=". The table
// below cuts at 43 to remove just that padding.
std::string sign(std::string_view body, std::string_view secret = kSecret) {
  return base::base64_encode(hmac_sha256(secret, body));
}

TEST(LineSignature, OnlyTheMacOfTheRawBytesVerifies) {
  const std::string body = R"({"events": []})";
  std::string wrong = sign(body);
  // Replacing the first character changes the first byte but keeps valid Base64 of the right
  // length, so only the comparison of the MACs can reject it. The choice between A and B makes
  // sure the character really changes.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // The re-serialised copy is the same JSON without one space, so it fails only if the check runs
  // over the raw bytes. "short" is well-formed Base64 that decodes to 5 bytes instead of 32, which
  // tests the length on its own.
  struct Case {
    std::string name;
    std::string body;
    std::string signature;
    bool valid;
  } cases[] = {
      {"the raw body", body, sign(body), true},
      {"a re-serialised copy", R"({"events":[]})", sign(body), false},
      {"an empty signature", body, "", false},
      {"not Base64", body, "!!!!", false},
      {"unpadded Base64", body, sign(body).substr(0, 43), false},
      {"too short", body, base::base64_encode("short"), false},
      {"one byte changed", body, wrong, false},
      {"another secret", body, sign(body, "other"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_line_signature(kSecret, c.body, c.signature), c.valid) << c.name;
  }
}

// The expected rows list the metadata in key order and so depend on the map iterating that way.
// Values may be strings or booleans; another type would make std::get throw.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  std::string out = m->platform_message_id + "|" + m->sender.platform_id + "|" +
                    m->sender.display_name + "|" + (m->is_group ? "group" : "direct") + "|" +
                    content_debug_text(m->content);
  for (const auto& [key, value] : m->metadata) {
    const auto* text = std::get_if<std::string>(&value);
    out += "|" + key + "=" + (text ? *text : std::get<bool>(value) ? "true" : "false");
  }
  return out;
}

// Has no webhookEventId or timestamp, which the mapping does not need; webhook_body adds them for
// calls that go through the listener.
json text_event(std::string text, json source) {
  return {{"type", "message"},
          {"replyToken", "rt"},
          {"source", std::move(source)},
          {"message", {{"type", "text"}, {"id", "m1"}, {"text", std::move(text)}}}};
}

TEST(LineEvents, TextMessagesBecomeMessagesOfTheirChat) {
  json user = {{"type", "user"}, {"userId", "U1"}};
  json no_token = text_event("hi", user);
  no_token["replyToken"] = "";
  json no_source = text_event("hi", user);
  no_source.erase("source");
  json mentioned =
      text_event("@Orbit hi", {{"type", "group"}, {"groupId", "G1"}, {"userId", "U1"}});
  // parse_line_event is given no bot name, so the mention must be recognised from isSelf and not
  // from "@Orbit" in the text.
  mentioned["message"]["mention"] = {
      {"mentionees", json::array({{{"index", 0}, {"isSelf", true}}})}};
  json sticker = text_event("hi", user);
  // The text field stays in place, so the event can be dropped only because of its message type.
  sticker["message"]["type"] = "sticker";
  // A room without its id stays a group with an empty chat id and does not fall back to the user,
  // whereas an unknown source type counts as direct and uses the user id. For commands, leading
  // slashes are removed and runs of spaces collapse: "//agent  a   b" gives agent with [a, b], and
  // "/ x" gives an empty name with [x]. An empty reply token leaves its key out altogether.
  struct Case {
    std::string name;
    json event;
    std::string message;
  } cases[] = {
      {"a one-to-one text", text_event("hello", user),
       "m1|U1|U1|direct|Text(hello)|reply_to=U1|reply_token=rt|source_type=user|user_id=U1"},
      {"a group text", text_event("hi", {{"type", "group"}, {"groupId", "G1"}, {"userId", "U1"}}),
       "m1|G1|U1|group|Text(hi)|reply_to=G1|reply_token=rt|source_type=group|user_id=U1"},
      {"a group text that mentions the bot", mentioned,
       "m1|G1|U1|group|Text(@Orbit hi)|reply_to=G1|reply_token=rt|source_type=group|user_id=U1|"
       "was_mentioned=true"},
      {"a room without its id", text_event("hi", {{"type", "room"}, {"userId", "U1"}}),
       "m1||U1|group|Text(hi)|reply_to=|reply_token=rt|source_type=room|user_id=U1"},
      {"an unknown source type", text_event("hi", {{"type", "other"}, {"userId", "U1"}}),
       "m1|U1|U1|direct|Text(hi)|reply_to=U1|reply_token=rt|source_type=other|user_id=U1"},
      {"no source type", text_event("hi", {{"userId", "U1"}}),
       "m1|U1|U1|direct|Text(hi)|reply_to=U1|reply_token=rt|source_type=user|user_id=U1"},
      {"an empty reply token", no_token,
       "m1|U1|U1|direct|Text(hi)|reply_to=U1|source_type=user|user_id=U1"},
      {"a command", text_event("//agent  a   b", user),
       "m1|U1|U1|direct|Command { name: agent, args: [a, b] }|reply_to=U1|reply_token=rt|"
       "source_type=user|user_id=U1"},
      {"a command without a name", text_event("/ x", user),
       "m1|U1|U1|direct|Command { name: , args: [x] }|reply_to=U1|reply_token=rt|"
       "source_type=user|user_id=U1"},
      {"a slash inside the text", text_event("hello /x", user),
       "m1|U1|U1|direct|Text(hello /x)|reply_to=U1|reply_token=rt|source_type=user|user_id=U1"},
      {"an empty text", text_event("", user), "none"},
      {"a sticker", sticker, "none"},
      {"no source", no_source, "none"},
      {"a follow event", {{"type", "follow"}, {"source", user}}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_line_event(c.event)), c.message) << c.name;
}

// The Messaging API: bot information, and pushes answered with the next scripted status.
struct FakeLine {
  std::atomic<int> push_status{200};
  std::atomic<int> refuse_push_number{0};  // 1-based; 0: none refused
  std::atomic<int> pushes{0};
  std::string bot_info = R"({"displayName":"Orbit"})";
  // Declared after the counters and bot_info because the handler uses them: the server is then
  // destroyed first.
  FakeHttpServer server{[this](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.target == "/v2/bot/info") {
      // A wrong token gets 401 with the same bot_info body, which is why the failed start further
      // down quotes the display name in its error.
      c.respond(r.header("Authorization") == std::string("Bearer ") + kToken ? 200 : 401, "",
                bot_info);
      return;
    }
    // Requests for other targets all count as pushes, refused ones included. The token is not
    // checked here; the push test compares the header itself.
    int number = ++pushes;
    c.respond(number == refuse_push_number ? 400 : push_status.load(), "", "{}");
  }};
};

LineSettings settings_for(const FakeLine& line) {
  LineSettings settings;
  settings.api_base = line.server.url("");
  // Small enough that a body of about 5000 bytes is over the limit, while the ordinary webhook
  // bodies of these tests fit.
  settings.max_body_bytes = 4096;
  return settings;
}

// start can return before the listener is bound, and bound_port is 0 until then. Waits at most 500
// times 10 ms, about 5 s, and returns 0 if the bind never happened, so callers that need the port
// have to check for it.
std::uint16_t wait_for_port(const LineAdapter& adapter) {
  for (int i = 0; i < 500 && adapter.bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
  return adapter.bound_port();
}

// No signature means that the header is not sent at all, which differs from sending an empty one.
// A request that gets no HTTP answer gives -1, which matches none of the expected statuses.
long post(std::uint16_t port, const std::string& body, std::optional<std::string> signature) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/webhook";
  request.headers = {{"Content-Type", "application/json"}};
  if (signature) request.headers.push_back({"X-Line-Signature", *signature});
  request.body = body;
  auto response = base::http_request(std::move(request));
  return response ? response->status : -1;
}

std::string webhook_body(std::string event_id, std::int64_t stamp_ms, std::string text) {
  json event = text_event(std::move(text), {{"type", "user"}, {"userId", "U1"}});
  event["webhookEventId"] = std::move(event_id);
  event["timestamp"] = stamp_ms;
  // event_id has been moved from by now, so the id is read back from the event.
  event["message"]["id"] = "m-" + event["webhookEventId"].get<std::string>();
  return json{{"destination", "bot"}, {"events", json::array({event})}}.dump();
}

TEST(LineAdapterTest, OnlySignedFreshFirstDeliveriesReachTheStream) {
  FakeLine line;
  base::LogCapture logs;
  // Port 0 asks the system for a free port, so the test can run beside others; the real number
  // comes from wait_for_port.
  LineAdapter adapter(extensions::SecretText(kSecret), extensions::SecretText(kToken), 0,
                      settings_for(line));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "LINE adapter authenticated as Orbit"));
  const std::uint16_t port = wait_for_port(adapter);
  ASSERT_NE(port, 0);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string fresh = webhook_body("e1", now_ms, "hello");
  // One hour old (3,600,000 ms) and with its own event id, so it can be dropped only for its age
  // and not as a replay.
  const std::string stale = webhook_body("e2", now_ms - 3600 * 1000, "old");
  // The order matters: "replayed" posts the same bytes as "signed" and must come after it.
  // Replayed and stale calls are still answered with 200, so the status alone does not show that
  // they were dropped. "nope" is correctly signed to get past the signature check and reach the
  // JSON parser. The oversized body is 5002 bytes of valid, signed JSON, so only the 4096-byte
  // limit explains its 413.
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> signature;
    long status;
  } cases[] = {
      {"signed", fresh, sign(fresh), 200},
      {"unsigned", fresh, std::nullopt, 401},
      {"badly signed", fresh, sign(fresh, "other"), 401},
      {"replayed", fresh, sign(fresh), 200},
      {"stale", stale, sign(stale), 200},
      {"not JSON", "nope", sign("nope"), 400},
      {"no events", "{}", sign("{}"), 200},
      {"oversized", std::string(5000, ' ') + "{}", sign(std::string(5000, ' ') + "{}"), 413},
  };
  for (const auto& c : cases) EXPECT_EQ(post(port, c.body, c.signature), c.status) << c.name;
  // Every post has been answered by now, so the queue can be judged: one message is taken here,
  // and the next look must find it empty.
  auto message = (*stream)->recv(5s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hello)");
  // Nothing else was forwarded: the replay and the stale event were dropped.
  EXPECT_EQ((*stream)->try_recv().error(), base::WaitError::empty);
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "LINE: invalid webhook signature"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "LINE: failed to parse webhook body as JSON: "));

  ASSERT_TRUE(adapter.stop());
  // The error must be closed and not a timeout, so a reader waiting on the stream learns that the
  // adapter has ended.
  EXPECT_EQ((*stream)->recv(5s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "LINE adapter shutting down"));
}

TEST(LineAdapterTest, RepliesArePushedInChunksAndARefusalStopsTheRest) {
  FakeLine line;
  base::LogCapture logs;
  LineAdapter adapter(extensions::SecretText(kSecret), extensions::SecretText(kToken), 0,
                      settings_for(line));
  // The first field is the push target: each body below must be addressed to G1, not to the user
  // U1.
  const ChannelUser user{"G1", "U1", std::nullopt};
  // One character over the chunk size, giving pushes of 5000 and 1. The image adds two, the
  // picture and its caption, and the location adds one placeholder text, which makes the five
  // requests expected below.
  ASSERT_TRUE(adapter.send(user, ChannelContent::text(std::string(5001, 'x'))));
  ASSERT_TRUE(adapter.send(user, {ChannelContent::Image{"https://x/p.png", "look"}}));
  ASSERT_TRUE(adapter.send(user, {ChannelContent::Location{1, 2}}));
  auto requests = line.server.requests();
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::string> sent;
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    auto body = json::parse(r.body);
    EXPECT_EQ(body["to"], "G1");
    const auto& m = body["messages"][0];
    // Texts are reduced to their length and images to type and URL. The 4 in the expected list is
    // the caption "look", and 26 is the length of the placeholder.
    sent.push_back(m["type"] == "text" ? std::to_string(m["text"].get<std::string>().size())
                                       : m["type"].get<std::string>() + " " +
                                             m["originalContentUrl"].get<std::string>());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"5000", "1", "image https://x/p.png", "4", "26"}));
  EXPECT_EQ(json::parse(requests[4].body)["messages"][0]["text"], "(Unsupported content type)");

  // A refused image still sends its caption; a refused text chunk ends the send.
  line.pushes = 0;
  // The counter was just set back to 0, so number 1 is the image push and number 2 its caption.
  // The send as a whole still succeeds, and the refusal shows only in the log.
  line.refuse_push_number = 1;
  ASSERT_TRUE(adapter.send(user, {ChannelContent::Image{"https://x/p.png", "look"}}));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "LINE image push error 400 Bad Request: {}"));
  EXPECT_EQ(line.pushes, 2);
  line.pushes = 0;
  // 12000 characters would need three pushes of 5000, 5000 and 2000. refuse_push_number is still
  // 1, so the first is refused, and the count staying at 1 shows that the other two were not
  // tried.
  auto refused = adapter.send(user, ChannelContent::text(std::string(12000, 'y')));
  EXPECT_EQ(refused.error().text(), "LINE push API error 400 Bad Request: {}");
  EXPECT_EQ(line.pushes, 1);
}

TEST(LineAdapterTest, StartFailsOnARefusedTokenAndABusyPortEndsTheStream) {
  FakeLine line;
  LineAdapter refused(extensions::SecretText(kSecret), extensions::SecretText("wrong"), 0,
                      settings_for(line));
  EXPECT_EQ(refused.start().error().text(),
            "LINE authentication failed 401 Unauthorized: {\"displayName\":\"Orbit\"}");

  // The token is right this time, so the start fails only because of the empty secret, without
  // which no webhook call could be verified.
  LineAdapter unsigned_channel(extensions::SecretText(""), extensions::SecretText(kToken), 0,
                               settings_for(line));
  EXPECT_EQ(unsigned_channel.start().error().text(),
            "LINE: a channel secret is required to verify webhook calls");

  // Without a displayName the adapter falls back to the name "LINE Bot" and still starts.
  line.bot_info = "{}";
  base::LogCapture logs;
  LineAdapter first(extensions::SecretText(kSecret), extensions::SecretText(kToken), 0,
                    settings_for(line));
  ASSERT_TRUE(first.start());
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "LINE adapter authenticated as LINE Bot"));
  // first stays alive to the end of the test and keeps this port occupied, so the bind of second
  // has to fail.
  const std::uint16_t taken = wait_for_port(first);
  LineAdapter second(extensions::SecretText(kSecret), extensions::SecretText(kToken), taken,
                     settings_for(line));
  // start itself succeeds because the bind comes later. The failure reaches the caller only as a
  // closed stream, so a successful start does not prove that the webhook is listening.
  auto stream = second.start();
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->recv(5s).error(), base::WaitError::closed);
  // The listening line comes before the bind, so a port that is taken shows both, in order.
  const auto records = logs.records();
  // Gives the index of the first match, or the number of records if there is none.
  const auto at = [&](auto matches) {
    return std::find_if(records.begin(), records.end(), matches) - records.begin();
  };
  const auto listening = at([&](const base::LogRecord& r) {
    return r.level == base::LogLevel::info &&
           r.message.starts_with("LINE webhook server listening on ") &&
           r.message.ends_with(":" + std::to_string(taken));
  });
  const auto bind_failed = at([](const base::LogRecord& r) {
    return r.level == base::LogLevel::warn && r.message.starts_with("LINE webhook bind failed: ");
  });
  // Proves first that the bind failure was logged at all. The next check then covers the listening
  // line too: were it missing, its index would equal the number of records and could not be the
  // smaller one.
  ASSERT_LT(bind_failed, std::ssize(records));
  EXPECT_LT(listening, bind_failed);
}

}  // namespace
}  // namespace velmiros::channels
