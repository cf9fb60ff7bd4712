// The Feishu adapter: the event reading as tables; the tenant token and the sending against a
// loopback fake of the open API; the callback server with plain, encrypted (against a vector
// made with an independent AES implementation), badly signed, wrongly tokened, replayed and
// oversized requests; the long connection against a fake endpoint and WebSocket that speak the
// protobuf frames.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/feishu/feishu_adapter.hpp"
#include "velmiros/channels/feishu/feishu_event.hpp"
#include "velmiros/channels/feishu/feishu_frame.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// Follows the Feishu adapter from reading one event to talking over real sockets. Event builders
// make the platform's JSON, a fake open API serves tokens, sends and the WebSocket address, and
// small HTTP helpers play the platform towards the callback server. Built events share the ids
// "ev1" and "om_1" unless a test changes them, and the duplicate checks rely on that. In this
// builder, content given as a string goes in unchanged, which allows content that is not valid
// JSON; anything else is dumped to a string first.
json message_event(std::string type, json content, std::string chat_type = "p2p",
                   json mentions = nullptr) {
  json message = {{"message_type", std::move(type)},
                  {"content", content.is_string() ? content : json(content.dump())},
                  {"message_id", "om_1"},
                  {"chat_id", "oc_1"},
                  {"chat_type", std::move(chat_type)}};
  // Null leaves the key out, while an empty array is kept, because a missing list and an empty one
  // are separate cases.
  if (!mentions.is_null()) message["mentions"] = std::move(mentions);
  return {{"schema", "2.0"},
          {"header", {{"event_id", "ev1"}, {"event_type", "im.message.receive_v1"}}},
          {"event",
           {{"sender", {{"sender_type", "user"}, {"sender_id", {{"open_id", "ou_1"}}}}},
            {"message", std::move(message)}}}};
}

json text_event(std::string text, std::string chat_type = "p2p", json mentions = nullptr) {
  return message_event("text", json{{"text", std::move(text)}}, std::move(chat_type),
                       std::move(mentions));
}

// Puts a message on one line so the table can compare strings. For these events the platform id is
// the chat and the display name is the sender's open id; no message gives "none".
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  return m->sender.platform_id + "|" + m->sender.display_name + "|" +
         (m->is_group ? "group" : "p2p") + "|" + content_debug_text(m->content);
}

TEST(FeishuEvents, MessageEventsBecomeMessagesByTheGroupRule) {
  const json one_mention = json::array({{{"key", "@_user_1"}}});
  // Only the sender type differs from an ordinary private text, so the "none" expected for it can
  // have no other cause.
  json bot = text_event("hi");
  bot["event"]["sender"]["sender_type"] = "bot";
  json other_type = text_event("hi");
  other_type["header"]["event_type"] = "im.chat.updated_v1";
  // Private texts pass as they are. A group text needs a mention, a question mark (ASCII or
  // full-width) or the bot's name, which matches although "Orbit" is written with a capital and
  // the name is passed as "orbit". Commands are split at single spaces, so "/help  me" with two
  // spaces gives the arguments "" and "me".
  struct Case {
    std::string name;
    json event;
    std::string message;
  } cases[] = {
      {"a private text", text_event("  hello  "), "oc_1|ou_1|p2p|Text(hello)"},
      {"a private placeholder stays", text_event("@_user_1 hi"), "oc_1|ou_1|p2p|Text(@_user_1 hi)"},
      {"a group mention", text_event("@_user_1 what time is it", "group", one_mention),
       "oc_1|ou_1|group|Text(what time is it)"},
      {"a group mention alone", text_event("@_user_1", "group", one_mention), "none"},
      {"a group statement", text_event("deploy now", "group"), "none"},
      {"a group question", text_event("deploy now?", "group"), "oc_1|ou_1|group|Text(deploy now?)"},
      {"a full-width question", text_event("deploy now\xEF\xBC\x9F", "group"),
       "oc_1|ou_1|group|Text(deploy now\xEF\xBC\x9F)"},
      {"the bot's name", text_event("ask Orbit to deploy", "group"),
       "oc_1|ou_1|group|Text(ask Orbit to deploy)"},
      {"empty mentions do not count", text_event("deploy now", "group", json::array()), "none"},
      {"a command with an empty word", text_event("/help  me"),
       "oc_1|ou_1|p2p|Command { name: help, args: [, me] }"},
      {"two slashes", text_event("//reset"), "oc_1|ou_1|p2p|Command { name: reset, args: [] }"},
      {"a group command", text_event("@_user_1 /status", "group", one_mention),
       "oc_1|ou_1|group|Command { name: status, args: [] }"},
      {"a bot's message", bot, "none"},
      {"an image", message_event("image", json{{"image_key", "k"}}), "none"},
      {"another event type", other_type, "none"},
      {"content that is no JSON", message_event("text", json("{nope")), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_feishu_event(c.event, {"orbit"}, "feishu")), c.message) << c.name;
  }
  json threaded = text_event("hi");
  // An empty root_id still counts as a thread: the expected thread id is "" and not none.
  threaded["event"]["message"]["root_id"] = "";
  // The last argument names the channel the message belongs to, so the same reader serves both
  // "feishu" and "lark".
  auto message = parse_feishu_event(threaded, {}, "lark");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->thread_id, std::optional<std::string>(""));
  EXPECT_EQ(message->channel, ChannelType::custom_named("lark"));
  // The sender's platform id holds the chat, so the person is kept in the metadata instead.
  EXPECT_EQ(std::get<std::string>(message->metadata.at("sender_id")), "ou_1");
  EXPECT_FALSE(message->metadata.contains("mentions"));
}

TEST(FeishuEvents, PostsFlattenByLocaleAndElement) {
  // The image and the bare string add nothing to the text and do not spoil the paragraph. The rest
  // becomes "see docs(/docs)@Ann", with the link's address in brackets after its label.
  const json paragraph = json::array({{{"tag", "text"}, {"text", "see "}},
                                      {{"tag", "a"}, {"text", "docs"}, {"href", "/docs"}},
                                      {{"tag", "at"}, {"user_name", "Ann"}},
                                      {{"tag", "img"}},
                                      "skipped"});
  // The en_us version wins over zh_cn, and one that is present but broken is not replaced by the
  // other. A paragraph that is no list voids the whole post, even after a good paragraph, and text
  // of blanks alone counts as no text.
  struct Case {
    std::string name;
    json post;
    std::optional<std::string> text;
  } cases[] = {
      {"zh_cn only",
       {{"zh_cn", {{"content", json::array({paragraph, paragraph})}}}},
       "see docs(/docs)@Ann\nsee docs(/docs)@Ann"},
      {"en_us first",
       {{"en_us", {{"content", json::array({paragraph})}}}, {"zh_cn", 1}},
       "see docs(/docs)@Ann"},
      {"a broken en_us",
       {{"en_us", {{"content", "x"}}}, {"zh_cn", {{"content", json::array()}}}},
       std::nullopt},
      {"no locale", {{"content", json::array({paragraph})}}, "see docs(/docs)@Ann"},
      {"a paragraph that is no list", {{"content", json::array({paragraph, "x"})}}, std::nullopt},
      {"only blanks",
       {{"content", json::array({json::array({{{"tag", "text"}, {"text", " "}}})})}},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_post_content(c.post), c.text) << c.name;
  // A placeholder is "@_user_" and decimal digits of any script, with the white space after it.
  const struct {
    std::string text;
    std::string stripped;
  } mentions[] = {
      {"@_user_12  a @_user_x b @_user_3", "a @_user_x b"},
      {"@_user_\u0661\u0662 what time is it", "what time is it"},  // Arabic-Indic digits
      {"@_user_\uFF11\u3000hi", "hi"},         // full-width one, ideographic space
      {"@_user_\u00B2 x", "@_user_\u00B2 x"},  // a superscript is no decimal digit
  };
  // Placeholders go wherever they stand: "@_user_12  a @_user_x b @_user_3" loses its first and
  // last, and the blank before the last goes too. "@_user_x" has no digits and stays.
  for (const auto& m : mentions) EXPECT_EQ(strip_mentions(m.text), m.stripped) << m.text;
  // The region is compared without regard to case.
  EXPECT_TRUE(is_lark_region("INTL"));
  EXPECT_FALSE(is_lark_region("us"));
}

// The open API: tenant tokens (counted), bot information, message sends and the long
// connection's endpoint.
struct FakeOpenApi {
  // The counters are atomic because the server's handler changes them while the test thread reads
  // and resets them.
  std::atomic<int> tokens{0};
  std::atomic<int> sends{0};
  // Number of the send, counted from 1, that gets a 500. The count is raised before the
  // comparison, so 0 matches none.
  std::atomic<int> refuse_send{0};
  // Counted the same way, but the answer is a 200 whose body reports code 1, a failure the HTTP
  // status does not show.
  std::atomic<int> code_one_send{0};
  std::string token_reply = R"({"code":0,"tenant_access_token":"t-1","expire":7200})";
  // Must be set before the adapter asks for its endpoint, since the handler copies it into the
  // reply.
  std::string ws_url;
  // Declared last so that the fields its handler uses are built before the server and destroyed
  // after it. The handler captures this, so the struct has to stay where it was made.
  FakeHttpServer server{[this](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.target == "/open-apis/auth/v3/tenant_access_token/internal") {
      ++tokens;
      c.respond(200, "", token_reply);
    } else if (r.target == "/open-apis/bot/v3/info") {
      c.respond(200, "", R"({"code":0,"bot":{"app_name":"Orbit"}})");
    } else if (r.target == "/callback/ws/endpoint") {
      json reply = {{"code", 0},
                    {"data", {{"URL", ws_url}, {"ClientConfig", {{"PingInterval", 120}}}}}};
      c.respond(200, "", reply.dump());
    } else {
      // Whatever matches no path above counts as a message send, so an unexpected request shows up
      // as a wrong number of sends.
      int number = ++sends;
      if (number == refuse_send) {
        c.respond(500, "", "down");
      } else {
        c.respond(200, "",
                  number == code_one_send ? R"({"code":1,"msg":"rate"})" : R"({"code":0})");
      }
    }
  }};
};

// The settings point at the fake's own port, so the fake has to outlive the adapter. The limit of
// 8192 bytes is what the oversized callback later exceeds.
FeishuSettings settings_for(const FakeOpenApi& api) {
  FeishuSettings settings;
  settings.api_base = api.server.url("");
  settings.max_body_bytes = 8192;
  settings.backoff_unit = 20ms;
  return settings;
}

TEST(FeishuAdapterTest, TheTokenIsCachedAndRepliesGoOutInPieces) {
  FakeOpenApi api;
  base::LogCapture logs;
  FeishuAdapter adapter("cli_1", extensions::SecretText("app-secret"), settings_for(api));
  const ChannelUser chat{"oc_1", "ou_1", std::nullopt};
  // 4000 characters still go out as one piece, which is why the two sends make three requests in
  // all: one for the token and one for each message.
  ASSERT_TRUE(adapter.send(chat, ChannelContent::text(std::string(4000, 'a'))));
  // A command cannot be sent as text, so the chat gets a fixed notice, checked below, instead of
  // an error.
  ASSERT_TRUE(adapter.send(chat, {ChannelContent::Command{"x", {}}}));
  EXPECT_EQ(api.tokens, 1);
  auto requests = api.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"app_id", "cli_1"}, {"app_secret", "app-secret"}}));
  // The address says that receive_id is a chat id; the body checked below has to carry the chat
  // and not the user.
  EXPECT_EQ(requests[1].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer t-1");
  auto body = json::parse(requests[2].body);
  EXPECT_EQ(body["receive_id"], "oc_1");
  EXPECT_EQ(body["content"], R"x({"text":"(Unsupported content type)"})x");

  // Three pieces: a code 1 answer is logged and the rest go on; a 500 ends the send.
  api.sends = 0;
  api.code_one_send = 1;
  ASSERT_TRUE(adapter.send(chat, ChannelContent::text(std::string(12000, 'b'))));
  EXPECT_EQ(api.sends, 3);
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Feishu send message API error: rate"));
  // Resetting the count makes the next piece number 1 again; without this, refuse_send = 1 would
  // never match.
  api.sends = 0;
  api.code_one_send = 0;
  api.refuse_send = 1;
  EXPECT_EQ(adapter.send(chat, ChannelContent::text(std::string(12000, 'b'))).error().text(),
            "Feishu send message error 500 Internal Server Error: down");
  // One request for a text of three pieces shows that the remaining two were given up after the
  // 500.
  EXPECT_EQ(api.sends, 1);

  // A token count of 1 means the second call used the cache, 2 that it asked again. A token that
  // expires in 120 seconds is not reused, while an expiry given as a string still leaves the token
  // cached. A code of "0" in quotes is not success, and failures are not cached.
  struct Reply {
    std::string body;
    std::string outcome;
    int tokens_after_two_calls;
  } replies[] = {
      {R"({"code":0,"tenant_access_token":"t","expire":120})", "t", 2},
      {R"({"code":0,"tenant_access_token":"t","expire":"7200"})", "t", 1},
      {R"({"code":"0","tenant_access_token":"t"})", "Feishu token error: unknown error", 2},
      {R"({"code":0})", "Missing tenant_access_token", 2},
  };
  for (const auto& r : replies) {
    // A new fake and adapter for each reply keep counts and cached tokens from leaking between
    // rows.
    FakeOpenApi fresh;
    fresh.token_reply = r.body;
    FeishuAdapter other("cli_1", extensions::SecretText("s"), settings_for(fresh));
    auto first = other.get_tenant_token();
    EXPECT_EQ(first ? *first : first.error().text(), r.outcome) << r.body;
    // Only the token requests the second call makes are counted.
    (void)other.get_tenant_token();
    EXPECT_EQ(fresh.tokens, r.tokens_after_two_calls) << r.body;
  }
}

// An encrypted callback body the way the platform makes one.
std::string sealed(const json& event, std::string_view key) {
  // One AES block of 16 bytes. It travels in front of the ciphertext, and being fixed it makes the
  // sealed bodies repeatable.
  const std::string iv = "fedcba9876543210";
  std::string plain = event.dump();
  // PKCS#7 padding, where each added byte holds the number added: 20 bytes get 12 of value 12. A
  // length that is already a multiple of 16 gets a full block of 16, so the last byte can be read
  // as a count in either case.
  const std::size_t pad = 16 - plain.size() % 16;
  plain.append(pad, static_cast<char>(pad));
  // The AES key is the SHA-256 of the configured key, which gives the 32 bytes AES-256 needs
  // whatever the key's length.
  return base::base64_encode(iv + aes_256_cbc_encrypt(sha256_bytes(key), iv, plain).value());
}

// The server picks its port after start returns, so this polls for up to 5 seconds (500 times
// 10ms). A result of 0 means it never came up, and the caller has to check for that.
std::uint16_t wait_for_port(const FeishuAdapter& adapter) {
  for (int i = 0; i < 500 && adapter.bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
  return adapter.bound_port();
}

// One callback request with the answer it should get; the name only labels failures.
struct Post {
  std::string name;
  std::string body;
  std::vector<base::HttpHeader> headers;
  long status;
  std::string answer;
};

// A request that gets no response returns status -1, which no table row expects, so it fails the
// comparison instead of passing unseen.
std::pair<long, std::string> post(std::uint16_t port, const Post& p) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/feishu/webhook";
  request.headers = {{"Content-Type", "application/json"}};
  for (const auto& h : p.headers) request.headers.push_back(h);
  request.body = p.body;
  auto response = base::http_request(std::move(request));
  if (!response) return {-1, ""};
  return {response->status, response->body};
}

// The signature is a plain SHA-256 over timestamp, nonce, key and body in that order, written as
// lower-case hex. The body must be the exact bytes that are posted; dumping the JSON again could
// change them.
std::vector<base::HttpHeader> signed_headers(const std::string& body, std::string_view key,
                                             std::int64_t timestamp) {
  const std::string stamp = std::to_string(timestamp);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type matters: as a signed char, a byte such as 0xA7 would be negative and index
  // outside the table. As it is, it gives 'a' and then '7'.
  for (unsigned char byte : sha256_bytes(stamp + "nonce" + std::string(key) + body)) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return {{"X-Lark-Request-Timestamp", stamp},
          {"X-Lark-Request-Nonce", "nonce"},
          {"X-Lark-Signature", hex}};
}

TEST(FeishuCallbackTest, DecryptionMatchesAnIndependentCipherAndSaysWhatFailed) {
  auto event = decrypt_callback_payload(
      "MDEyMzQ1Njc4OWFiY2RlZjdnD+/9Lpxt3KPdJdHB8eiAk9jtcSK7i6+LWeNKP+++RlrYvbhMYK4fwcpb0QeB5Q==",
      "test-key");
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ((*event)["challenge"], "c1");
  // Sixteen bytes are an initialization vector with nothing after it, so the failure comes at the
  // padding; the fifteen bytes tried next are too short even for the vector.
  EXPECT_EQ(decrypt_callback_payload(base::base64_encode(std::string(16, 'i')), "k").error(),
            ChannelError::crypto("Decryption failed: Unpad Error"));
  EXPECT_EQ(
      decrypt_callback_payload(base::base64_encode(std::string(15, 'i')), "k").error().message,
      "Encrypted data too short");
  // A wrong key shows itself only through garbage padding, which random bytes would pass now and
  // then. Fixed text, keys and vector keep the outcome the same on every run.
  EXPECT_EQ(decrypt_callback_payload(sealed(json{{"a", 1}}, "other"), "k").error().message,
            "Decryption failed: Unpad Error");
}

TEST(FeishuCallbackTest, PlainCallbacksNeedTheTokenAndAreForwardedOnce) {
  FakeOpenApi api;
  FeishuCallbackConfig callback;
  // Port 0 lets the system choose a free one, so tests can run side by side; wait_for_port finds
  // out which.
  callback.port = 0;
  // Changes the adapter's name and the channel of its messages to "lark", both checked in this
  // test.
  callback.is_lark = true;
  callback.verification_token = extensions::SecretText("vt");
  FeishuAdapter adapter("cli_1", extensions::SecretText("s"), callback, settings_for(api));
  EXPECT_EQ(adapter.name(), "lark");
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  const std::uint16_t port = wait_for_port(adapter);
  ASSERT_NE(port, 0);
  json event = text_event("hello");
  event["header"]["token"] = "vt";
  // Has a new event id but the same message id, so it is caught as a duplicate only if message ids
  // are remembered as well.
  json same_message = event;
  same_message["header"]["event_id"] = "ev2";
  json wrong = event;
  wrong["header"]["token"] = "nope";
  wrong["header"]["event_id"] = "ev3";
  // Rows are posted in order, and the first event has to come before its repeats. Repeats get the
  // same 200 as the original, so only the stream can show that they were dropped. The challenge 7
  // must come back as a number and not as a string. The oversized body has 9002 bytes against the
  // limit of 8192.
  Post posts[] = {
      {"a challenge",
       R"({"type":"url_verification","token":"vt","challenge":7})",
       {},
       200,
       R"({"challenge":7})"},
      {"a challenge without the token",
       R"({"type":"url_verification","challenge":"c"})",
       {},
       403,
       "{}"},
      {"an event", event.dump(), {}, 200, R"({"code":0})"},
      {"the same event again", event.dump(), {}, 200, R"({"code":0})"},
      {"the same message, another event", same_message.dump(), {}, 200, R"({"code":0})"},
      {"a wrong token", wrong.dump(), {}, 403, "{}"},
      {"oversized", std::string(9000, ' ') + "{}", {}, 413, "Payload Too Large"},
  };
  for (const auto& p : posts) {
    auto [status, answer] = post(port, p);
    EXPECT_EQ(status, p.status) << p.name;
    EXPECT_EQ(answer, p.answer) << p.name;
  }
  auto message = (*stream)->recv(5s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->channel, ChannelType::custom_named("lark"));
  // Of the three accepted event posts one message was forwarded; the duplicates and the wrongly
  // tokened event left nothing behind.
  EXPECT_EQ((*stream)->try_recv().error(), base::WaitError::empty);
  ASSERT_TRUE(adapter.stop());
  // Stopping closes the stream, so a reader waiting on it is released with closed instead of
  // timing out.
  EXPECT_EQ((*stream)->recv(5s).error(), base::WaitError::closed);
}

TEST(FeishuCallbackTest, WithAnEncryptKeyOnlySignedEncryptedFreshBodiesPass) {
  FakeOpenApi api;
  const std::string key = "enc-key";
  FeishuCallbackConfig callback;
  callback.port = 0;
  callback.encrypt_key = extensions::SecretText(key);
  FeishuAdapter adapter("cli_1", extensions::SecretText("s"), callback, settings_for(api));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  const std::uint16_t port = wait_for_port(adapter);
  // Wall-clock seconds, because the server judges the age of a signed timestamp against the
  // current time.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The challenge is encrypted but posted without signature headers, and it is still answered;
  // events are held to the signature.
  const std::string challenge = json{
      {"encrypt", sealed(json{{"type", "url_verification"}, {"challenge", "c9"}},
                         key)}}.dump();
  // Kept as a string so that the bytes signed and the bytes posted are the same.
  const std::string encrypted = json{{"encrypt", sealed(text_event("secret hi"), key)}}.dump();
  const std::string plain = text_event("plain").dump();
  // A valid signature does not make up for a body that is not encrypted. "AAAA" decodes to three
  // bytes, fewer than the 16 of the vector. The refused rows carry the same event as the signed
  // one and come before it, so the message read below also shows that a refused request does not
  // mark its event as seen.
  Post posts[] = {
      {"an encrypted challenge", challenge, {}, 200, R"({"challenge":"c9"})"},
      {"a plain body", plain, signed_headers(plain, key, now), 400,
       R"({"error":"decrypt failed"})"},
      {"unsigned", encrypted, {}, 403, "{}"},
      {"badly signed", encrypted, signed_headers(encrypted, "other", now), 403, "{}"},
      {"stale", encrypted, signed_headers(encrypted, key, now - 3600), 403, "{}"},
      {"signed", encrypted, signed_headers(encrypted, key, now), 200, R"({"code":0})"},
      {"replayed", encrypted, signed_headers(encrypted, key, now), 200, R"({"code":0})"},
      {"not decryptable", R"({"encrypt":"AAAA"})", {}, 400, R"({"error":"decrypt failed"})"},
  };
  for (const auto& p : posts) {
    auto [status, answer] = post(port, p);
    EXPECT_EQ(status, p.status) << p.name;
    EXPECT_EQ(answer, p.answer) << p.name;
  }
  auto message = (*stream)->recv(5s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(secret hi)");
  // The replayed request was answered with 200 but must not produce a second message.
  EXPECT_EQ((*stream)->try_recv().error(), base::WaitError::empty);
}

// The seq number is what the test later finds in each acknowledgement, so every frame gets its
// own. Extra headers follow the type, as the parts of a split event need.
FeishuWsFrame data_frame(std::uint64_t seq, std::string payload,
                         std::vector<FeishuWsHeader> extra = {}) {
  FeishuWsFrame frame;
  frame.seq_id = seq;
  frame.method = kFeishuDataFrame;
  frame.headers = {{"type", "event"}};
  frame.headers.insert(frame.headers.end(), extra.begin(), extra.end());
  frame.payload = std::move(payload);
  return frame;
}

TEST(FeishuLongConnectionTest, EventsAreAcknowledgedDeliveredOnceAndReassembled) {
  // Holds the fake's connection open until the acknowledgements have been checked; setting it lets
  // the server close, which starts the reconnect part of the test.
  std::atomic<bool> done{false};
  // Filled by the server's handler and read by the test, under acks_mutex. Both are declared
  // before the socket, whose handler refers to them, so they outlive it.
  std::vector<std::string> acks;
  std::mutex acks_mutex;
  FakeWebSocketServer socket([&](FakeWebSocketServer::Connection& c) {
    const std::string event = text_event("hello").dump();
    json other = text_event("second");
    // Both ids have to change, or this event would be dropped as a repeat of the first.
    other["header"]["event_id"] = "ev9";
    other["event"]["message"]["message_id"] = "om_9";
    const std::string split = other.dump();
    // The cuts at 10 and 20 leave pieces that are not valid JSON by themselves, so the event can
    // be read only after reassembly.
    const std::string a = split.substr(0, 10), b = split.substr(10, 10), rest = split.substr(20);
    auto parts = [](std::string seq) {
      return std::vector<FeishuWsHeader>{
          {"sum", "3"}, {"seq", std::move(seq)}, {"message_id", "p"}};
    };
    // Carries a readable event under another header type. Its seq 9 is absent from the expected
    // acknowledgements, so such a frame is passed over without an answer.
    FeishuWsFrame card = data_frame(9, event);
    card.headers = {{"type", "card"}};
    // Frame 2 repeats the event of frame 1, so it is acknowledged but not delivered again. Frame 3
    // is no JSON and gets code 500. The split event arrives as parts 2, 0 and 1 in frames 4, 5 and
    // 6, and only frame 6, which completes it, is answered.
    for (const auto& frame : {data_frame(1, event), data_frame(2, event), data_frame(3, "{nope"),
                              card, data_frame(4, rest, parts("2")), data_frame(5, a, parts("0")),
                              data_frame(6, b, parts("1"))}) {
      c.send_binary(encode_feishu_frame(frame));
    }
    // Not a decodable frame: it should be logged and skipped. The pong and the text message after
    // it must not end the connection either.
    c.send_binary("\xFF\xFF");
    c.send_pong("p");
    c.send_text("hello?");
    // Four answers are expected, for frames 1, 2, 3 and 6. A read that gives nothing within 5
    // seconds ends the loop, so the list comes out short and the comparison fails.
    for (int i = 0; i < 4; ++i) {
      auto ack = c.read_binary(5s);
      if (!ack) break;
      auto frame = decode_feishu_frame(*ack);
      std::lock_guard lock(acks_mutex);
      acks.push_back(frame ? std::to_string(frame->seq_id) + " " + frame->payload.value_or("")
                           : frame.error().message);
    }
    while (!done) std::this_thread::sleep_for(10ms);
    c.close(1000, "bye");
  });
  FakeOpenApi api;
  api.ws_url = socket.url("/ws?device_id=d&service_id=77&access_key=sekrit");
  // Made before the adapter, so records from its start are captured as well.
  base::LogCapture logs;
  FeishuAdapter adapter("cli_1", extensions::SecretText("s"), settings_for(api));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  std::vector<std::string> texts;
  // Two messages are expected from seven frames: the first event once and the reassembled one.
  for (int i = 0; i < 2; ++i) {
    auto message = (*stream)->recv(5s);
    ASSERT_TRUE(message);
    texts.push_back(content_debug_text(message->content));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Text(hello)", "Text(second)"}));
  // Delivery and acknowledgement are not tied together for the test, so it waits up to 2 seconds
  // for the fourth. The inner scope releases the lock before the sleep; otherwise the server
  // thread could hardly append.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(acks_mutex);
      if (acks.size() == 4) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(acks_mutex);
    EXPECT_EQ(acks, (std::vector<std::string>{R"(1 {"code":200,"data":[],"headers":{}})",
                                              R"(2 {"code":200,"data":[],"headers":{}})",
                                              R"(3 {"code":500,"data":[],"headers":{}})",
                                              R"(6 {"code":200,"data":[],"headers":{}})"}));
  }
  // Lets the server close the connection, which the log checks on closing and reconnecting depend
  // on.
  done = true;
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Feishu WS decode frame failed: "));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "WS event payload parse failed: "));
  EXPECT_TRUE(logs.contains(base::LogLevel::debug, "Feishu WebSocket pong"));
  // Waits up to 3 seconds for the reconnect notice, so that stop is then called on an adapter that
  // has lost its connection.
  for (int i = 0;
       i < 300 && !logs.contains(base::LogLevel::warn, "Feishu WebSocket reconnecting in 1s");
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Feishu WebSocket closed by server: "));
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(5s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Feishu WebSocket loop stopped"));
  // The address's query carries its credentials: it is logged without it.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("sekrit"), std::string::npos) << record.message;
  }
}

TEST(FeishuLongConnectionTest, EndpointRepliesGiveTheAddressAndPingPeriod) {
  // The outcome is the address and the ping period in one string, or the error text. The period
  // falls back to 30 when it is missing or 0. The lower-case "url" wins over "URL", and if it is
  // not a string the other is not tried. A code of "0" in quotes counts as an error, and without a
  // msg it reads "unknown error".
  struct Case {
    std::string reply;
    std::string outcome;
  } cases[] = {
      {R"({"code":0,"data":{"URL":"wss://a","ClientConfig":{"PingInterval":120}}})", "wss://a 120"},
      {R"({"code":0,"data":{"url":"wss://u","URL":"wss://b"}})", "wss://u 30"},
      {R"({"code":0,"data":{"url":"wss://u","client_config":{"ping_interval":0}}})", "wss://u 30"},
      {R"({"code":0,"data":{"url":5,"URL":"wss://b"}})", "Missing WebSocket URL in response"},
      {R"({"code":1,"msg":"app not found"})", "Feishu WebSocket endpoint error: app not found"},
      {R"({"code":"0","data":{"url":"wss://u"}})",
       "Feishu WebSocket endpoint error: unknown error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ws_endpoint(json::parse(c.reply));
    // Success and failure are folded into one string, so a row expecting an error also fails if
    // parsing succeeds.
    EXPECT_EQ(
        parsed ? parsed->first + " " + std::to_string(parsed->second) : parsed.error().message,
        c.outcome)
        << c.reply;
  }
}

}  // namespace
}  // namespace velmiros::channels
