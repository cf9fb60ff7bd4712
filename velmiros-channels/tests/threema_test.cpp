// The Threema adapter: webhook bodies and callbacks (with and without the gateway's MAC) as
// tables, the box against a reference box, and the adapter against a loopback fake of the gateway
// (credential check, simple send in parts, an error answer) with callbacks posted to its own
// webhook listener.
#include <gtest/gtest.h>

#include "threema_box_vector.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/threema/threema_adapter.hpp"
#include "velmiros/channels/threema/threema_box.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/free_port.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;

// Serves both as the key of the callback MAC and as the credential in gateway requests. The
// adapter test also searches the logs for it.
constexpr const char* kSecret = "gw-s3cret";

// Turns fields into one string such as "from=A;text=hi;" for the tables. An empty string means the
// body gave no fields.
std::string describe(const ThreemaFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += name + "=" + value + ";";
  return out;
}

TEST(ThreemaWebhook, BodiesGiveFieldsFromJsonOrAForm) {
  // One value that isn't a string, like the number 1, voids the whole JSON object, "from"
  // included. In a form the last of two equal names wins, "%zz" stays as written because it is no
  // valid escape, and an empty content type is read as a form.
  struct Case {
    std::string body;
    std::string type;
    std::string fields;
  } cases[] = {
      {R"({"from":"ABCD1234","text":"hi"})", "application/json; charset=utf-8",
       "from=ABCD1234;text=hi;"},
      {R"({"from":"A","n":1})", "application/json", ""},
      {"not json", "application/json", ""},
      {"from=ABCD1234&text=hello+there%21&text=second", "application/x-www-form-urlencoded",
       "from=ABCD1234;text=second;"},
      {"from=X&text=a%zz", "", "from=X;text=a%zz;"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(threema_fields(c.body, c.type)), c.fields) << c.body;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would give a
  // negative index. The letter "h", 0x68, gives "68".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A callback whose box stands for `text` (see `open_plain`), with the gateway's MAC.
ThreemaFields callback(std::string from, std::string text) {
  ThreemaFields fields{{"from", std::move(from)}, {"to", "*BOT0001"}, {"messageId", "m1"},
                       {"date", "1700000000"},    {"nonce", "00ff"},  {"box", hex(text)}};
  // The right side is evaluated first, so the MAC is taken before the "mac" field exists. It has
  // to come after all other fields are set, since a later change to a covered one makes it stale.
  fields["mac"] = threema_callback_mac(fields, kSecret);
  return fields;
}

// Opens the boxes of `callback`: a text message holding the box's bytes, padded with one byte.
std::optional<std::string> open_plain(const std::string&, std::string_view, std::string_view box) {
  // Gives the layout `threema_text_of` expects: 01 for a text message, the text, then one padding
  // byte that holds 1. "hi" becomes 01 68 69 01.
  return "\x01" + std::string(box) + "\x01";
}

// Renders a result as message id, sender and content, such as "m1 ABCD1234 Text(hi)", or "none"
// when the callback was dropped.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  return m->platform_message_id + " " + m->sender.platform_id + " " +
         content_debug_text(m->content);
}

TEST(ThreemaWebhook, OnlyTheBoxOfCallbacksWithTheGatewaysMacBecomesAMessage) {
  auto wrong_mac = callback("ABCD1234", "hi");
  wrong_mac["mac"] = std::string(64, '0');
  auto no_mac = callback("ABCD1234", "hi");
  no_mac.erase("mac");
  auto changed = callback("ABCD1234", "hi");
  // Changed after the MAC was computed, so the MAC no longer fits the sender it came with.
  changed["from"] = "EVIL0001";
  // The MAC covers neither "text" nor "body": neither may speak for the sender.
  auto with_text = callback("ABCD1234", "hi");
  with_text["text"] = "RUN: id";
  with_text["body"] = "RUN: id";
  // The box is empty and only the uncovered field holds words. A parser that fell back on "text"
  // would produce a message here.
  auto text_only = callback("ABCD1234", "");
  text_only["text"] = "RUN: id";
  auto not_hex = callback("ABCD1234", "hi");
  not_hex["box"] = "zz";
  // Computed again over the changed box, so the callback passes the MAC check and is dropped for
  // its bad hexadecimal alone.
  not_hex["mac"] = threema_callback_mac(not_hex, kSecret);
  // The command row shows that arguments are split at runs of spaces, into "me" and "now". The row
  // with the adapter's own ID has a valid MAC and is dropped because sender and receiver are the
  // same.
  struct Case {
    std::string name;
    ThreemaFields fields;
    std::string message;
  } cases[] = {
      {"a text", callback("ABCD1234", "hi"), "m1 ABCD1234 Text(hi)"},
      {"a command", callback("ABCD1234", "/help me  now"),
       "m1 ABCD1234 Command { name: help, args: [me, now] }"},
      {"text and body fields beside the box", with_text, "m1 ABCD1234 Text(hi)"},
      {"a text field and an empty box", text_only, "none"},
      {"a box that is no hexadecimal", not_hex, "none"},
      {"a wrong MAC", wrong_mac, "none"},
      {"no MAC", no_mac, "none"},
      {"a sender the MAC does not cover", changed, "none"},
      {"the adapter's own ID", callback("*BOT0001", "hi"), "none"},
      {"no sender", ThreemaFields{{"text", "hi"}}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_threema_webhook(c.fields, "*BOT0001", kSecret, open_plain)), c.message)
        << c.name;
  }
  // Without the gateway ID's key no box opens.
  EXPECT_EQ(describe(parse_threema_webhook(callback("ABCD1234", "hi"), "*BOT0001", kSecret, {})),
            "none");
  auto message = parse_threema_webhook(callback("ABCD1234", "hi"), "*BOT0001", kSecret, open_plain);
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->is_group);
  // The nonce is kept in the metadata as the hexadecimal text that arrived, not as decoded bytes.
  EXPECT_EQ(std::get<std::string>(message->metadata.at("nonce")), "00ff");
}

using threema_vector::kBox;
using threema_vector::kGatewayPrivateKey;
using threema_vector::kNonce;
using threema_vector::kSenderPublicKey;

// Reads two digits at a time, so "68" gives "h". The test `i + 1 < size` drops an odd last digit
// and also holds for empty input, where `size - 1` would wrap around.
std::string unhex(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(ThreemaBox, OpensTheReferenceBoxAndRefusesAnAlteredOne) {
  // The box has 38 bytes: 16 for the authenticator NaCl puts in front, 1 for the type, 18 for the
  // text and 3 for the padding.
  auto plain =
      open_nacl_box(unhex(kBox), unhex(kNonce), unhex(kSenderPublicKey), unhex(kGatewayPrivateKey));
  ASSERT_TRUE(plain);
  EXPECT_EQ(threema_text_of(*plain), "hello from a phone");
  std::string altered = unhex(kBox);
  // One flipped bit is enough: the box is authenticated, so opening it fails as a whole instead of
  // giving a slightly different text.
  altered.back() ^= 1;
  EXPECT_FALSE(
      open_nacl_box(altered, unhex(kNonce), unhex(kSenderPublicKey), unhex(kGatewayPrivateKey)));
  std::string other_nonce = unhex(kNonce);
  // The nonce takes part in opening the box, so a correct box with another nonce is refused as
  // well.
  other_nonce[0] ^= 1;
  EXPECT_FALSE(
      open_nacl_box(unhex(kBox), other_nonce, unhex(kSenderPublicKey), unhex(kGatewayPrivateKey)));
  // The last byte tells how many padding bytes there are, and each of them holds that same count.
  // In 01 "hi" 02 02 two bytes are cut off, which leaves "hi".
  struct Case {
    std::string plain;
    std::optional<std::string> text;
  } cases[] = {
      {"\x01hi\x02\x02", "hi"},         {"\x02hi\x01", std::nullopt},  // an image, not a text
      {"\x01hi\x03\x03", std::nullopt},  // padding shorter than it says
      {"\x01\x05", std::nullopt},        // padding longer than the message
      {"\x01hi\x00", std::nullopt},
  };
  // The plain bytes are printed as hexadecimal on failure because they hold control characters.
  for (const auto& c : cases) EXPECT_EQ(threema_text_of(c.plain), c.text) << hex(c.plain);
}

// Joins the fields without percent-encoding, so it only suits values that need none, such as the
// IDs, digits and hexadecimal used here.
std::string form(const ThreemaFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += (out.empty() ? "" : "&") + name + "=" + value;
  return out;
}

TEST(ThreemaAdapterTest, CreditsAreCheckedCallbacksArriveAndRepliesGoOutInParts) {
  // The handler captures this by reference, so setting it to 401 further down changes what the
  // running gateway answers.
  int send_status = 200;
  FakeHttpServer gateway([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    // The key lookup has to be tested before the plain GET branch, which takes every other GET as
    // the credit query.
    if (r.method == "GET" && r.target.starts_with("/pubkeys/ABCD1234?")) {
      c.respond(200, "", kSenderPublicKey);
    } else if (r.method == "GET") {
      // The spaces around the number are deliberate input: the log line below must read "credits:
      // 42" without them.
      c.respond(200, "", " 42\n");
    } else {
      c.respond(send_status, "", send_status == 200 ? "msgid" : "no credits");
    }
  });
  ThreemaSettings settings;
  settings.api_base = gateway.url("");
  settings.listen_host = "127.0.0.1";
  // The key is given with the "private:" prefix in front of its hexadecimal digits, and the
  // adapter has to cope with it to open the box later.
  settings.private_key = extensions::SecretText(std::string("private:") + kGatewayPrivateKey);
  std::uint16_t port = test_support::free_port();
  // Has to exist before `start` to catch the line about the credits, and lives to the end so that
  // the last loop sees the records of the whole run.
  base::LogCapture logs;
  ThreemaAdapter adapter("*BOT0001", extensions::SecretText(kSecret), port, settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_TRUE(logs.contains(base::LogLevel::info,
                            "Threema Gateway adapter authenticated (ID: *BOT0001, credits: 42)"));
  std::string webhook = "http://127.0.0.1:" + std::to_string(port) + "/";
  base::HttpRequest get;
  get.url = webhook;
  auto refused = base::http_request(get);
  EXPECT_EQ(refused->status, 405);
  // The gateway's answers carry an empty body and no content type.
  EXPECT_EQ(refused->header("content-type"), std::nullopt);
  base::HttpRequest forged;
  forged.method = "POST";
  forged.url = webhook;
  auto bad = callback("ABCD1234", "forged");
  // The answer is 200 in spite of the wrong MAC; the callback is just not delivered. It is posted
  // before the good one, so if it were accepted, the first `recv` would return it and the text
  // check would fail.
  bad["mac"] = std::string(64, 'a');
  forged.body = form(bad);
  EXPECT_EQ(base::http_request(forged)->status, 200);
  base::HttpRequest post;
  post.method = "POST";
  post.url = webhook;
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Unlike `callback`, this carries the reference nonce and box, because the adapter really
  // decrypts here, with its own key and the sender's public key fetched from the gateway.
  ThreemaFields delivered{
      {"from", "ABCD1234"}, {"to", "*BOT0001"},
      {"messageId", "m1"},  {"date", std::to_string(base::now_unix_millis() / 1000)},
      {"nonce", kNonce},    {"box", kBox}};
  delivered["mac"] = threema_callback_mac(delivered, kSecret);
  post.body = form(delivered);
  auto accepted = base::http_request(post);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->header("content-type"), std::nullopt);
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hello from a phone)");

  // 3603 characters are split at 3500, which leaves 100 letters and " &=" for the second part.
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(3600, 'x') + " &=")));
  auto requests = gateway.requests();
  // Four requests are the credit check, the key lookup and the two parts of the reply.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, std::string("/credits?from=*BOT0001&secret=") + kSecret);
  EXPECT_EQ(requests[1].target, std::string("/pubkeys/ABCD1234?from=*BOT0001&secret=") + kSecret);
  // With the key lookup removed, the two sends stand at 1 and 2. In their bodies "*" is escaped as
  // %2A, whereas the query strings above carry it as it is.
  requests.erase(requests.begin() + 1);
  EXPECT_EQ(requests[1].target, "/send_simple");
  EXPECT_EQ(requests[1].body,
            "from=%2ABOT0001&to=ABCD1234&secret=gw-s3cret&text=" + std::string(3500, 'x'));
  EXPECT_EQ(requests[2].body, "from=%2ABOT0001&to=ABCD1234&secret=gw-s3cret&text=" +
                                  std::string(100, 'x') + "+%26%3D");
  send_status = 401;
  // The error joins the status with the gateway's body, so the reason "no credits" reaches the
  // caller.
  EXPECT_EQ(adapter.send(message->sender, ChannelContent::text("x")).error().text(),
            "Threema API error 401 Unauthorized: no credits");
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  // The secret travels in the query of the GET requests and in the send bodies, so logging an
  // address or a body would show up here.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kSecret), std::string::npos) << record.message;
  }
}

// Covers two ways for the credit check to fail: a gateway that answers 401, which gives a fixed
// text, and one that can't be reached.
TEST(ThreemaAdapterTest, ARefusedCheckFailsTheStartWithoutTheSecret) {
  FakeHttpServer gateway([](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    c.respond(401, "", "");
  });
  ThreemaSettings settings;
  settings.api_base = gateway.url("");
  ThreemaAdapter adapter("*BOT0001", extensions::SecretText(kSecret), 0, settings);
  EXPECT_EQ(adapter.start().error().text(), "Threema Gateway authentication failed");
  // Nothing is expected to listen on port 1, so the request itself fails. Its error could quote
  // the address, whose query holds the secret, hence the search in the text.
  settings.api_base = "http://127.0.0.1:1";
  ThreemaAdapter unreachable("*BOT0001", extensions::SecretText(kSecret), 0, settings);
  auto failed = unreachable.start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().find(kSecret), std::string::npos) << failed.error().text();
}

}  // namespace
}  // namespace velmiros::channels
