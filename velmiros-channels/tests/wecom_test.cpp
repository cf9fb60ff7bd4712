// The WeCom adapter: the callback signature, the payload crypto (against a vector made with an
// independent AES implementation) and the XML reading as tables; the callback listener with
// signed, unsigned, badly signed, stale, replayed and oversized notifications; the token cache
// and the sending against a loopback fake of the server API.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/channels/wecom/wecom_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// Tests the WeCom adapter from its pure functions up to a running listener. Signature, decryption
// and XML parsing are checked on fixed inputs. notification() then encrypts and signs callbacks as
// the platform would, call() posts them to the adapter, and the accepted ones are read from its
// stream. FakeWeCom stands in for the server API, issuing tokens and taking message sends, and
// counts both. It has to be created before the adapter, whose settings carry its URL. The key is
// 43 characters of unpadded Base64, which decode to the 32 bytes of an AES-256 key.
constexpr const char* kKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
constexpr const char* kToken = "tok";

TEST(WeComCrypto, SignaturesSortTheirPartsByBytes) {
  // The hash is taken over the four parts sorted and joined: "1700000000", "abc", "n1", "tok". The
  // comparison is case-sensitive, so the same digest in upper case is refused below.
  EXPECT_TRUE(verify_wecom_signature("tok", "1700000000", "n1", "abc",
                                     "b27dc21bd046c6c6ed0a1df916b89fe10c513d66"));
  EXPECT_FALSE(verify_wecom_signature("tok", "1700000000", "n1", "abc",
                                      "B27DC21BD046C6C6ED0A1DF916B89FE10C513D66"));
  // Byte order puts upper case before lower case: B, a, ab, b join to "Baabb". A sort that ignored
  // case would give another string and another digest.
  EXPECT_TRUE(verify_wecom_signature("b", "a", "ab", "B", sha1_hex("Baabb")));
}

TEST(WeComCrypto, PayloadsDecryptOrSayWhatIsWrong) {
  const std::string vector =
      "Q3stYC6hdFzMh9T8HCvyDMnsu8c340VXOKAu7L4L/b1P2o/5A49YbJ2j9ii79bXaOrdISKwixZyWnwUN43wSo89SX2"
      "dYJNlRrD+RD9/YWlJsZvPZfo7FWu97WahG7H2f";
  EXPECT_EQ(decrypt_wecom_payload(kKey, vector).value(),
            "<xml><Content><![CDATA[hi]]></Content></xml>");
  // The last character's unused bits do not matter.
  std::string odd_bits = kKey;
  // 43 characters carry 258 bits and the key uses 256, so the last two bits are spare. G is 000110
  // and H is 000111; they differ only in a spare bit and give the same key.
  odd_bits.back() = 'H';
  EXPECT_TRUE(decrypt_wecom_payload(odd_bits, vector).has_value());
  EXPECT_EQ(decrypt_wecom_payload(kKey, encrypt_wecom_payload(kKey, "echo", "corp")).value(),
            "echo");

  // The raw key is needed to build plaintexts that encrypt_wecom_payload would not produce. Its
  // first 16 bytes also serve as the initialisation vector.
  const std::string key = base64_decode_unpadded(kKey).value();
  // Encrypts the plaintext as it stands, so each row must bring its own padding and come to a
  // whole number of 16-byte blocks.
  auto sealed = [&](std::string plain) {
    return base::base64_encode(aes_256_cbc_encrypt(key, key.substr(0, 16), plain).value());
  };
  // Appends pad bytes that each hold the value pad. The caller picks the count to reach a multiple
  // of 32: 20 header bytes, "hi" and 10 of padding make 32.
  auto padded = [](std::string body, unsigned char pad) {
    return body + std::string(pad, static_cast<char>(pad));
  };
  // The plaintext starts with 16 filler bytes and a four-byte big-endian length, here 5. The
  // explicit size of 4 is needed because the literal begins with null bytes, at which the string
  // would otherwise end. What follows the declared length is the receiver's id, as in the row with
  // seven c's.
  const std::string header = std::string(16, 'r') + std::string("\0\0\0\x05", 4);
  struct Case {
    std::string name;
    std::string key;
    std::string ciphertext;
    std::string outcome;
  } cases[] = {
      {"a full block of padding", kKey, sealed(padded(header + "hello" + std::string(7, 'c'), 32)),
       "hello"},
      {"a padded key", std::string(kKey) + "=", vector,
       "aes key decode error: invalid Base64 text"},
      {"a short key", "abcd", vector, "aes key decode error: the key decodes to 3 bytes, not 32"},
      {"ciphertext not Base64", kKey, "%%%%", "base64 decode error: invalid Base64 text"},
      {"a partial block", kKey, base::base64_encode("short"),
       "decrypt error: AES input is not a whole number of blocks"},
      {"no ciphertext", kKey, "", "decrypted payload is empty"},
      {"padding 33", kKey, sealed(std::string(31, 'x') + "!"),
       "invalid WeCom PKCS7 padding length: 33"},
      {"padding bytes that differ", kKey, sealed(std::string(29, 'x') + "\x01\x03\x03"),
       "invalid WeCom PKCS7 padding bytes"},
      {"too short", kKey, sealed(padded("tiny", 28)), "decrypted payload too short"},
      {"a longer declared length", kKey, sealed(padded(header + "hi", 10)),
       "decrypted payload shorter than declared echostr"},
      {"not UTF-8", kKey, sealed(padded(header + "\xff\xfe\xfd\xfc\xfb", 7)),
       "echostr is not valid utf-8: invalid UTF-8 sequence"},
  };
  for (const auto& c : cases) {
    auto result = decrypt_wecom_payload(c.key, c.ciphertext);
    // Decrypted text and error message share one column, so a row that fails in another way than
    // expected is caught too.
    EXPECT_EQ(result ? *result : result.error().message, c.outcome) << c.name;
  }
}

// Flattens a parse result to one string, so that the table can compare fields and errors alike.
std::string describe(const std::expected<WeComFields, ChannelError>& fields) {
  if (!fields) return fields.error().message;
  std::string out;
  for (const auto& [key, value] : *fields) out += key + "=" + value + ";";
  return out;
}

// A repeated element keeps its last value, and an empty one stays in the map with an empty value.
// Text and CDATA are joined before the ends are trimmed: " x " and "y" give "x y". Text of nested
// elements runs into the outer field, and the root name is case-sensitive.
TEST(WeComXml, DocumentsBecomeFlatMapsAndDoctypesAreRefused) {
  struct Case {
    std::string name;
    std::string xml;
    std::string fields;
  } cases[] = {
      {"texts and CDATA", "<xml><A> a\n</A><B><![CDATA[ x ]]>y</B><A>again</A><C/></xml>",
       "A=again;B=x y;C=;"},
      {"nested elements", "<xml><A>1<i>2</i>3</A></xml>", "A=123;"},
      {"another root", "<XML><A>1</A></XML>", "root element is not <xml>"},
      {"a doctype",
       "<!DOCTYPE xml [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><xml><A>&e;</A></xml>",
       "invalid xml: document type declarations are refused"},
      {"broken", "<xml><A></xml>", ""},
  };
  for (const auto& c : cases) {
    auto result = describe(parse_wecom_xml(c.xml));
    // An empty expectation marks malformed XML, where only the prefix is checked because the rest
    // is the parser's own wording.
    if (c.fields.empty()) {
      EXPECT_TRUE(result.starts_with("invalid xml: ")) << c.name << ": " << result;
    } else {
      EXPECT_EQ(result, c.fields) << c.name;
    }
  }
}

// The server API: tokens (counted, each with the scripted lifetime) and message sends.
struct FakeWeCom {
  std::atomic<int> tokens{0};
  std::atomic<int> sends{0};
  std::atomic<int> refuse_send{0};  // 1-based; 0: none refused
  // Tests overwrite this between calls to script a short lifetime or a refused login.
  std::string token_reply = R"({"errcode":0,"access_token":"AT","expires_in":7200})";
  // Declared last because the handler uses the members above through this: they exist before the
  // server starts and are destroyed after it.
  FakeHttpServer server{[this](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.target.starts_with("/cgi-bin/gettoken")) {
      ++tokens;
      c.respond(200, "", token_reply);
      return;
    }
    // Requests other than a token fetch count as sends. The number is taken before the comparison,
    // so refuse_send = 2 hits the second send since the counter was last zeroed. The refusal still
    // has HTTP status 200; only its errcode tells it apart.
    int number = ++sends;
    c.respond(200, "",
              number == refuse_send ? R"({"errcode":40014,"errmsg":"invalid access_token"})"
                                    : R"({"errcode":0,"errmsg":"ok"})");
  }};
};

WeComSettings settings_for(const FakeWeCom& wecom) {
  WeComSettings settings;
  settings.api_base = wecom.server.url("");
  // Small enough for the 9000-byte row to go over the limit.
  settings.max_body_bytes = 8192;
  return settings;
}

// The secret is a parameter so that a test can use one with characters that need escaping in a
// URL.
std::unique_ptr<WeComAdapter> make_adapter(const FakeWeCom& wecom, std::string secret = "s3cret") {
  return std::make_unique<WeComAdapter>("corp1", "1000002", extensions::SecretText(secret), 0,
                                        extensions::SecretText(kKey),
                                        extensions::SecretText(kToken), settings_for(wecom));
}

// Waits up to 500 times 10 ms, about five seconds, and gives 0 if the listener never bound;
// callers must check for that before using the port.
std::uint16_t wait_for_port(const WeComAdapter& adapter) {
  for (int i = 0; i < 500 && adapter.bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
  return adapter.bound_port();
}

struct Notification {
  std::string body;
  std::string query;
};

// Builds a callback as WeCom sends it: the inner XML encrypted inside an Encrypt element, and the
// signature over token, time, nonce and ciphertext in the query. The payload is encrypted with
// kKey whatever the token, so passing another token gives a message that would decrypt but whose
// signature is wrong.
Notification notification(std::string inner, std::int64_t timestamp, std::string nonce,
                          std::string token = kToken) {
  const std::string sealed = encrypt_wecom_payload(kKey, inner, "corp1");
  const std::string stamp = std::to_string(timestamp);
  std::string signature = sha1_hex([&] {
    std::vector<std::string> parts{token, stamp, nonce, sealed};
    std::sort(parts.begin(), parts.end());
    return parts[0] + parts[1] + parts[2] + parts[3];
  }());
  return {"<xml><ToUserName>corp1</ToUserName><Encrypt><![CDATA[" + sealed + "]]></Encrypt></xml>",
          "?msg_signature=" + signature + "&timestamp=" + stamp + "&nonce=" + nonce};
}

// Inserts its arguments without XML escaping, so they must not contain markup characters.
std::string text_message(std::string from, std::string content, std::string id) {
  return "<xml><FromUserName>" + from + "</FromUserName><MsgType>text</MsgType><Content>" +
         content + "</Content><MsgId>" + id + "</MsgId></xml>";
}

// Gives -1 when no response came, which no HTTP status can equal. The answer is written only when
// there is a response; otherwise it keeps the text of the previous call.
long call(std::uint16_t port, std::string method, const std::string& query, const std::string& body,
          std::string* answer = nullptr) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/wecom/webhook" + query;
  request.body = body;
  auto response = base::http_request(std::move(request));
  if (response && answer) *answer = response->body;
  return response ? response->status : -1;
}

TEST(WeComAdapterTest, OnlySignedFreshFirstNotificationsReachTheStream) {
  FakeWeCom wecom;
  base::LogCapture logs;
  auto adapter = make_adapter(wecom);
  auto stream = adapter->start();
  ASSERT_TRUE(stream) << stream.error().text();
  const std::uint16_t port = wait_for_port(*adapter);
  ASSERT_NE(port, 0);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const auto first = notification(text_message("zhang", " hello \n", "m1"), now, "n1");
  // Same message id but another nonce, so it passes the signature and replay checks and is dropped
  // only for its id.
  const auto same_id = notification(text_message("zhang", "again", "m1"), now, "n2");
  const auto event = notification(
      "<xml><FromUserName>li</FromUserName><MsgType>event</MsgType><Event>subscribe</Event></xml>",
      now, "n3");
  const auto click = notification(
      "<xml><FromUserName>li</FromUserName><MsgType>event</MsgType><Event>click</Event></xml>", now,
      "n4");
  const auto stale = notification(text_message("zhang", "old", "m9"), now - 3600, "n5");
  const auto forged = notification(text_message("zhang", "forged", "m8"), now, "n6", "other");
  // Cuts the query from "&timestamp" on, which removes msg_signature, and turns the leading "&"
  // into the "?" a query must start with.
  auto unsigned_query = first.query.substr(first.query.find("&timestamp"));
  unsigned_query[0] = '?';
  struct Case {
    std::string name;
    Notification call;
    long status;
  } cases[] = {
      {"signed", first, 200},
      {"replayed", first, 400},
      {"a repeated message id", same_id, 200},
      {"a subscribe event", event, 200},
      {"another event", click, 200},
      {"unsigned", {first.body, unsigned_query}, 400},
      {"badly signed", forged, 400},
      {"stale", stale, 400},
      {"no Encrypt", {"<xml><A>1</A></xml>", first.query}, 400},
      {"oversized", {std::string(9000, 'x'), first.query}, 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(port, "POST", c.call.query, c.call.body), c.status) << c.name;
  }
  std::vector<std::string> got;
  // Two rows yield messages, the signed text and the subscribe event. The text arrives trimmed,
  // and the event has empty text and no id, hence the trailing space in the expected string.
  for (int i = 0; i < 2; ++i) {
    auto message = (*stream)->recv(5s);
    ASSERT_TRUE(message);
    got.push_back(message->sender.platform_id + " " + content_debug_text(message->content) + " " +
                  message->platform_message_id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"zhang Text(hello) m1", "li Text() "}));
  // The result is empty and not closed, as the adapter is still running; it shows that no other
  // row queued a message.
  EXPECT_EQ((*stream)->try_recv().error(), base::WaitError::empty);
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Failed to parse WeCom callback body"));

  // The URL check: the echo is decrypted when its signature holds.
  const std::string echo = encrypt_wecom_payload(kKey, "echo-42", "corp1");
  // Long past, yet the check below answers 200: the URL check does not apply the time window that
  // refuses stale notifications.
  const std::string stamp = "1700000000";
  std::vector<std::string> parts{kToken, stamp, "n", echo};
  std::sort(parts.begin(), parts.end());
  const std::string signature = sha1_hex(parts[0] + parts[1] + parts[2] + parts[3]);
  // Base64 can contain "+", "/" and "=", which have to be escaped in a query. The signature is
  // over the unescaped text.
  const std::string escaped = encode_path_segment(echo);
  std::string answer;
  EXPECT_EQ(
      call(port, "GET",
           "?msg_signature=" + signature + "&timestamp=" + stamp + "&nonce=n&echostr=" + escaped,
           "", &answer),
      200);
  EXPECT_EQ(answer, "echo-42");
  // A signature of the right length but the wrong value gets 403 here, whereas a badly signed POST
  // gets 400.
  EXPECT_EQ(call(port, "GET",
                 "?msg_signature=" + std::string(40, '0') + "&timestamp=" + stamp +
                     "&nonce=n&echostr=" + escaped,
                 "", &answer),
            403);
  EXPECT_EQ(answer, "invalid WeCom callback signature");
  EXPECT_EQ(call(port, "GET", "?timestamp=1", "", &answer), 400);
  EXPECT_EQ(answer, "missing WeCom verification parameters");

  ASSERT_TRUE(adapter->stop());
  EXPECT_EQ((*stream)->recv(5s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "WeCom adapter shutting down"));
}

TEST(WeComAdapterTest, TheTokenIsCachedAndRepliesGoOutInChunks) {
  FakeWeCom wecom;
  base::LogCapture logs;
  auto adapter = make_adapter(wecom, "se&cret");
  const ChannelUser user{"zhang", "zhang", std::nullopt};
  // The adapter has not been started, so this first send has to fetch the token itself.
  ASSERT_TRUE(adapter->send(user, ChannelContent::text(std::string(5000, 'x'))));
  EXPECT_EQ(wecom.tokens, 1);
  auto requests = wecom.server.requests();
  // One token fetch and three chunks; the loop below starts at 1 to skip the fetch.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/cgi-bin/gettoken?corpid=corp1&corpsecret=se%26cret");
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/cgi-bin/message/send?access_token=AT");
    auto body = json::parse(requests[i].body);
    EXPECT_EQ(body["agentid"], "1000002");
    EXPECT_EQ(body["touser"], "zhang");
    sizes.push_back(body["text"]["content"].get<std::string>().size());
  }
  // 5000 is split at 2048: 2048 + 2048 + 904.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2048, 904}));
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "WeCom access token refreshed, expires in 7200s"));

  // Refused second chunk: the third is not sent.
  wecom.sends = 0;
  // The send counter was set back to zero just above, so this refuses the second chunk of the next
  // send.
  wecom.refuse_send = 2;
  EXPECT_EQ(adapter->send(user, ChannelContent::text(std::string(5000, 'x'))).error().text(),
            "WeCom send error: 40014 - invalid access_token");
  EXPECT_EQ(wecom.sends, 2);
  // Locations and commands count as sent although nothing goes out: the send counter stays at 2,
  // and a warning is the only trace.
  ASSERT_TRUE(adapter->send(user, {ChannelContent::Location{1, 2}}));
  ASSERT_TRUE(adapter->send(user, {ChannelContent::Command{"help", {}}}));
  EXPECT_EQ(wecom.sends, 2);
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "WeCom: unsupported content type"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "WeCom: commands not supported"));

  // A token within 300 seconds of its end is fetched again on every use.
  FakeWeCom short_lived;
  short_lived.token_reply = R"({"access_token":"AT","expires_in":300})";
  auto brief = make_adapter(short_lived);
  ASSERT_TRUE(brief->send(user, ChannelContent::text("a")));
  ASSERT_TRUE(brief->send(user, ChannelContent::text("b")));
  // Each of the two sends fetched its own token, as a lifetime of 300 leaves nothing beyond the
  // margin. The reply also has no errcode, which is accepted as success.
  EXPECT_EQ(short_lived.tokens, 2);
  // The secret travels in the token URL, so a logged request would reveal it; the capture has run
  // since the start of the test.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("se&cret"), std::string::npos) << record.message;
  }
}

TEST(WeComAdapterTest, StartReportsRefusedCredentialsAndMissingCallbackKeys) {
  FakeWeCom wecom;
  wecom.token_reply = R"({"errcode":40001})";
  auto adapter = make_adapter(wecom);
  // The reply has no errmsg, so the text ends after the dash. A start that failed can be tried
  // again on the same adapter, as the next call does.
  EXPECT_EQ(adapter->start().error().text(), "WeCom API error: 40001 - ");
  // An errcode given as a string is not read as an error code; the start then fails because the
  // token is missing.
  wecom.token_reply = R"({"errcode":"40001"})";
  EXPECT_EQ(adapter->start().error().text(), "Missing access_token in response");
  // The fake still answers with the reply that has no token, but the error names the callback
  // keys, so their absence is reported ahead of a failed token fetch.
  WeComAdapter keyless("corp1", "1", extensions::SecretText("s"), 0, std::nullopt,
                       extensions::SecretText(kToken), settings_for(wecom));
  EXPECT_EQ(keyless.start().error().text(),
            "WeCom: the callback token and encoding_aes_key are required");
}

}  // namespace
}  // namespace velmiros::channels
