// The generic webhook adapter: its signed endpoint on 127.0.0.1 and its signed callbacks to a
// fake outside program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/webhook/webhook_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// Exercises the webhook adapter in both directions over loopback HTTP. The signing and payload
// functions are pinned on their own first. The fixture then starts an adapter, posts bodies signed
// with kSecret and reads what comes out of the stream that start() returned. The outbound test
// turns this round: the adapter posts to a fake server that records requests and gives scripted
// answers. Port 0 lets the system pick a free port, so a test has to wait until bound_port() is
// non-zero before it can build a URL.
constexpr std::string_view kSecret = "s3cret";

TEST(WebhookSignature, IsTheLowerCaseHexHmacOfTheExactBytes) {
  EXPECT_EQ(compute_webhook_signature("key", "The quick brown fox jumps over the lazy dog"),
            "sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // An empty key and body still give a full signature: the 7 characters of "sha256=" and 64 hex
  // digits make 71.
  EXPECT_EQ(compute_webhook_signature("", "").size(), 71u);
  const std::string good = compute_webhook_signature(kSecret, "{}");
  EXPECT_TRUE(webhook_signature_matches(good, good));
  std::string upper = good;
  // Upper-casing changes the prefix as well as the digits; the match is on exact text, so the same
  // digest in another case is refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(webhook_signature_matches(upper, good));
  // Dropping the first 7 characters leaves the bare digest, which must not match without its
  // "sha256=" prefix.
  EXPECT_FALSE(webhook_signature_matches(good.substr(7), good));
  EXPECT_FALSE(webhook_signature_matches("", good));
}

TEST(WebhookPayload, ReadsMembersWithTheirDefaults) {
  auto only = parse_webhook_payload(json{{"message", "hi"}});
  ASSERT_TRUE(only);
  EXPECT_EQ(only->sender_id, "webhook-user");
  EXPECT_EQ(only->sender_name, "Webhook User");
  EXPECT_FALSE(only->thread_id);
  EXPECT_FALSE(only->is_group);
  EXPECT_TRUE(only->metadata.empty());

  // Members that are present but odd: an empty string is kept and does not fall back to the
  // default, while the string "true" is not a boolean and leaves is_group false.
  auto given = parse_webhook_payload(
      json::parse(R"({"message":"m","sender_id":"","thread_id":"","is_group":"true",)"
                  R"("metadata":{"n":3,"o":{"k":[1]},"s":"x"}})"));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->sender_id, "");
  EXPECT_EQ(given->thread_id, std::optional<std::string>(""));
  EXPECT_FALSE(given->is_group);
  // Metadata keeps integers and strings as such, but a nested object is flattened to its compact
  // JSON text.
  EXPECT_EQ(std::get<std::int64_t>(given->metadata.at("n")), 3);
  EXPECT_EQ(std::get<std::string>(given->metadata.at("o")), R"({"k":[1]})");
  // Metadata that is not an object is dropped without failing the payload.
  EXPECT_TRUE(
      parse_webhook_payload(json::parse(R"({"message":"m","metadata":[1]})"))->metadata.empty());

  // A payload is refused when it is no object, or when its message is missing, not a string or
  // empty.
  for (const char* body :
       {R"([1])", R"("text")", R"({})", R"({"message":5})", R"({"message":""})"}) {
    EXPECT_FALSE(parse_webhook_payload(json::parse(body))) << body;
  }
}

// Runs one adapter per test on 127.0.0.1. SetUp returns only after the listener has bound, so the
// helpers can use bound_port() at once; stream_ is the receiving end of what the endpoint accepts.
class WebhookEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    WebhookSettings settings;
    settings.listen_host = "127.0.0.1";
    adapter_ = std::make_shared<WebhookAdapter>(extensions::SecretText(std::string(kSecret)), 0,
                                                std::nullopt, settings);
    auto started = adapter_->start();
    ASSERT_TRUE(started);
    stream_ = *started;
    // start() can return before the listener is bound, and bound_port() reads 0 until then. The
    // loop gives it 200 waits of 10 ms, about two seconds, and the assertion below ends the test
    // if that was not enough.
    for (int i = 0; i < 200 && adapter_->bound_port() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(adapter_->bound_port(), 0);
  }
  void TearDown() override { EXPECT_TRUE(adapter_->stop()); }

  // Sends the body with the signature exactly as given, so a test can pair a body with a wrong
  // one; nullopt leaves the header out altogether. A transport failure is recorded as a test
  // failure and yields a default response, so the caller can still read its fields.
  base::HttpResponse post(const std::string& body, std::optional<std::string> signature,
                          std::string method = "POST", std::string path = "/webhook") {
    base::HttpRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(adapter_->bound_port()) + path;
    request.body = body;
    if (signature) request.headers.push_back({"X-Webhook-Signature", *signature});
    request.timeout = std::chrono::seconds(10);
    auto response = base::http_request(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response ? *response : base::HttpResponse{};
  }
  // Signs the same string that is sent. Dumping the JSON a second time with other spacing would
  // break the match, because the signature covers bytes and not values.
  base::HttpResponse signed_post(const std::string& body) {
    return post(body, compute_webhook_signature(kSecret, body));
  }
  // Adds the current time in whole seconds, which puts the body inside the accepted window. Two
  // calls with equal members in the same second give identical bytes, and the endpoint would
  // refuse the second as a replay, so tests vary the message.
  static std::string now_body(json extra) {
    extra["timestamp"] = base::now_unix_seconds();
    return extra.dump();
  }
  // Gives nullopt both when the wait runs out and when the stream has closed; a test that must
  // tell these apart has to call recv itself.
  std::optional<ChannelMessage> next(std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    auto got = stream_->recv(wait);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  std::shared_ptr<WebhookAdapter> adapter_;
  SharedMessageStream stream_;
};

TEST_F(WebhookEndpoint, DeliversASignedMessageOnce) {
  const std::string body = now_body({{"message", "hello"}, {"sender_id", "u1"}});
  auto answer = signed_post(body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  auto message = next();
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<ChannelContent::Text>(message->content.value).text, "hello");
  EXPECT_EQ(message->sender.platform_id, "u1");
  EXPECT_EQ(message->sender.display_name, "Webhook User");
  EXPECT_EQ(message->channel, ChannelType::custom_named("webhook"));
  // The id is made by the adapter, as the payload carries none: "wh-" and 13 more characters make
  // 16.
  EXPECT_TRUE(message->platform_message_id.starts_with("wh-"));
  EXPECT_EQ(message->platform_message_id.size(), 16u);

  // The same signed body again is a replay.
  auto again = signed_post(body);
  // The signature and timestamp are still good here, so the refusal comes from the endpoint
  // remembering the first request. The short wait below then shows that no second message was
  // queued.
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "Forbidden: replayed request");
  EXPECT_FALSE(next(std::chrono::milliseconds(200)));
}

TEST_F(WebhookEndpoint, RefusesWhatIsNotSignedOrNotCurrent) {
  const std::string body = now_body({{"message", "x"}});
  const std::string good = compute_webhook_signature(kSecret, body);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Parsed only to be dumped again with indentation: equal JSON, different bytes, so the signature
  // over the original body no longer fits.
  json reordered = json::parse(body);
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> signature;
    long status;
    std::string answer;
  };
  // The rows also fix the order of the checks. Unsigned non-JSON gets 403 and not 400, so the
  // signature comes before parsing. A signed array or an empty message gets 200 without a
  // timestamp, so the time is checked only once there is a message to deliver.
  const Case cases[] = {
      {"re-serialised body", reordered.dump(2), good, 403, "Forbidden: invalid signature"},
      {"upper-case hex", body, upper, 403, "Forbidden: invalid signature"},
      {"no prefix", body, good.substr(7), 403, "Forbidden: invalid signature"},
      {"no header", body, std::nullopt, 403, "Forbidden: invalid signature"},
      {"unsigned non-JSON", "nope", std::nullopt, 403, "Forbidden: invalid signature"},
      {"signed non-JSON", "nope", compute_webhook_signature(kSecret, "nope"), 400, "Invalid JSON"},
      {"signed array", "[1]", compute_webhook_signature(kSecret, "[1]"), 200, "ok"},
      {"empty message", R"({"message":""})",
       compute_webhook_signature(kSecret, R"({"message":""})"), 200, "ok"},
      {"no timestamp", R"({"message":"x"})",
       compute_webhook_signature(kSecret, R"({"message":"x"})"), 403,
       "Forbidden: timestamp missing or outside the accepted window"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.body, c.signature);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
  }
  const std::string stale =
      json{{"message", "x"}, {"timestamp", base::now_unix_seconds() - 3600}}.dump();
  EXPECT_EQ(signed_post(stale).status, 403);
  // The timestamp may also be RFC 3339 text instead of a number of seconds.
  const std::string rfc =
      json{{"message", "x"}, {"timestamp", base::format_rfc3339(std::chrono::system_clock::now())}}
          .dump();
  EXPECT_EQ(signed_post(rfc).status, 200);
  // Only the RFC 3339 request may have produced a message. The second read proves that the table's
  // 200 answers for "[1]" and the empty message were acknowledged without being delivered.
  ASSERT_TRUE(next());
  EXPECT_FALSE(next(std::chrono::milliseconds(200)));

  EXPECT_EQ(post("", std::nullopt, "GET").status, 405);
  // The signature is good, so the 404 is due to the path alone.
  EXPECT_EQ(post(body, good, "POST", "/other").status, 404);
  // One byte over 2 MiB (2 * 1024 * 1024 = 2097152). It is signed correctly, so the 413 can only
  // come from its size.
  std::string huge(2097153, 'x');
  EXPECT_EQ(post(huge, compute_webhook_signature(kSecret, huge)).status, 413);
}

TEST_F(WebhookEndpoint, ReadsSlashTextsAsCommands) {
  // Both leading slashes are dropped and runs of spaces count as one separator, giving the name
  // "agent" and the arguments "bob" and "x".
  ASSERT_EQ(signed_post(now_body({{"message", "//agent  bob   x"}})).status, 200);
  auto command = next();
  ASSERT_TRUE(command);
  const auto& parsed = std::get<ChannelContent::Command>(command->content.value);
  EXPECT_EQ(parsed.name, "agent");
  EXPECT_EQ(parsed.args, (std::vector<std::string>{"bob", "x"}));
  // The slash has to be the very first character. With a space before it the message stays text,
  // and the space is kept.
  ASSERT_EQ(signed_post(now_body({{"message", " /help"}})).status, 200);
  auto text = next();
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<ChannelContent::Text>(text->content.value).text, " /help");
}

TEST(WebhookEndpointLifecycle, StopEndsTheStreamAndABusyPortEndsItAtOnce) {
  WebhookSettings settings;
  settings.listen_host = "127.0.0.1";
  auto first =
      std::make_shared<WebhookAdapter>(extensions::SecretText("k"), 0, std::nullopt, settings);
  auto stream = first->start();
  ASSERT_TRUE(stream);
  for (int i = 0; i < 200 && first->bound_port() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks for the port the first adapter already holds, so its bind must fail.
  auto second = std::make_shared<WebhookAdapter>(extensions::SecretText("k"), first->bound_port(),
                                                 std::nullopt, settings);
  base::LogCapture logs;
  // A busy port does not make start() fail. The caller gets a stream, and learns of the failure
  // when that stream closes.
  auto busy = second->start();
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)->recv(std::chrono::seconds(5)).error(), base::WaitError::closed);
  // The second server says where it listens before its bind is refused.
  const std::string listening =
      "Webhook HTTP server listening on 127.0.0.1:" + std::to_string(first->bound_port());
  std::vector<std::string> told;
  // Other records may be logged in between, so only the two of interest are kept, in their order.
  // They are cut to 24 characters because the bind error ends in text that depends on the system.
  for (const auto& record : logs.records()) {
    if (record.message == listening || record.message.starts_with("Webhook: failed to bind")) {
      told.push_back(record.message.substr(0, 24));
    }
  }
  EXPECT_EQ(told,
            (std::vector<std::string>{"Webhook HTTP server list", "Webhook: failed to bind "}));
  EXPECT_TRUE(first->stop());
  EXPECT_EQ((*stream)->recv(std::chrono::seconds(5)).error(), base::WaitError::closed);
}

TEST(WebhookSend, PostsSignedPiecesAndReportsRefusals) {
  // Atomic because the fake server's handler reads them while the test body changes them between
  // sends. limited counts how many further requests get a 429 before status applies again.
  std::atomic<int> status{200};
  std::atomic<int> limited{0};
  FakeHttpServer program([&](const FakeHttpServer::Request&, auto& connection) {
    if (limited > 0) {
      --limited;
      connection.respond(429, "Retry-After: 0\r\n", "slow down");
      return;
    }
    connection.respond(status, "", status == 200 ? "" : "boom");
  });
  WebhookSettings settings;
  settings.chunk_pause = std::chrono::milliseconds(1);
  // This adapter is never started: sending needs the callback URL but no listener.
  WebhookAdapter adapter(extensions::SecretText(std::string(kSecret)), 0, program.url("/callback"),
                         settings);
  ChannelUser user{"u1", "Ann", std::nullopt};

  ASSERT_TRUE(adapter.send(user, ChannelContent::text("hi")));
  auto requests = program.requests();
  ASSERT_EQ(requests.size(), 1u);
  json body = json::parse(requests[0].body);
  // A match at position 0 pins the exact start of the body, with its member order and spacing,
  // which parsed JSON would not show. The timestamp value varies, so the expected text stops at
  // its opening quote.
  EXPECT_EQ(
      requests[0].body.find(R"({"message":"hi","recipient_id":"u1","recipient_name":"Ann",)"
                            R"("sender_id":"velmiros","sender_name":"VelmirOS","timestamp":")"),
      0u);
  EXPECT_TRUE(body["timestamp"].get<std::string>().ends_with("+00:00"));
  // Recomputed over the bytes the server received, which proves that the signature covers the body
  // as sent.
  EXPECT_EQ(requests[0].header("X-Webhook-Signature"),
            compute_webhook_signature(kSecret, requests[0].body));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  // This text needs two posts, which with the earlier one makes three.
  ASSERT_TRUE(adapter.send(user, ChannelContent::text(std::string(65536, 'a'))));
  EXPECT_EQ(program.requests().size(), 3u);
  // Content other than text is not an error; a fixed placeholder goes out as the message.
  ASSERT_TRUE(adapter.send(user, ChannelContent{ChannelContent::Image{"http://x/y.png", {}}}));
  EXPECT_EQ(json::parse(program.requests().back().body)["message"], "(Unsupported content type)");

  // A rate-limited callback is refused like any other: one POST, no second try.
  limited = 1;
  // With limited at 1 a second try would be answered 200, so a retry would show up both as a
  // successful send and as one more request than expected.
  const auto before = program.requests().size();
  auto limited_once = adapter.send(user, ChannelContent::text("not again"));
  ASSERT_FALSE(limited_once);
  EXPECT_EQ(limited_once.error().text(), "Webhook callback error 429 Too Many Requests: slow down");
  EXPECT_EQ(program.requests().size(), before + 1);
  status = 500;
  auto refused = adapter.send(user, ChannelContent::text("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Webhook callback error 500 Internal Server Error: boom");
  status = 422;
  EXPECT_EQ(adapter.send(user, ChannelContent::text("x")).error().text(),
            "Webhook callback error 422 Unprocessable Entity: boom");

  // Without a callback URL the adapter can still be built; the error appears only on a send.
  WebhookAdapter silent(extensions::SecretText("k"), 0, std::nullopt);
  EXPECT_EQ(silent.send(user, ChannelContent::text("x")).error().text(),
            "Webhook: no callback_url configured for outbound messages");
}

}  // namespace
}  // namespace velmiros::channels
