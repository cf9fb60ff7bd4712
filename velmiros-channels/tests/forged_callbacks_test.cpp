// Forged, replayed and unverifiable callbacks against the receivers whose checks could be got
// round: DingTalk (a signature over the timestamp alone, the daemon's own reply pairs), Threema
// (a MAC that leaves the text fields out, repeated and stale callbacks, no key to open boxes)
// and Feishu (callback mode with nothing to verify with). One table: each row is an attempt in
// order against the started receivers, and what reached the agent. Fakes: the DingTalk robot
// send webhook and the Threema gateway on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "threema_box_vector.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/dingtalk/dingtalk_adapter.hpp"
#include "velmiros/channels/feishu/feishu_adapter.hpp"
#include "velmiros/channels/threema/threema_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/free_port.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;

constexpr const char* kDingSecret = "SECdingtalk";
// Must differ from kDingSecret, or a pair made for an outgoing reply would also fit the receiver
// that has its own callback secret.
constexpr const char* kDingCallbackSecret = "app-secret-of-the-robot";
constexpr const char* kThreemaSecret = "gw-s3cret";
using threema_vector::kBox;
using threema_vector::kGatewayPrivateKey;
using threema_vector::kNonce;
using threema_vector::kSenderPublicKey;

// What the stream holds now: the handlers queue a message before they answer.
std::string reached(const SharedMessageStream& stream) {
  // Takes at most one message and does not wait. Each row thereby removes what it delivered, and
  // the next one starts from an empty stream.
  auto message = stream->try_recv();
  return message ? content_debug_text(message->content) : "nothing";
}

long post(std::uint16_t port, std::string body, std::vector<base::HttpHeader> headers) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto response = base::http_request(std::move(request));
  // A request that gets no response becomes -1, so a row then reads "-1 nothing" and cannot be
  // mistaken for a refusal by the receiver.
  return response ? response->status : -1;
}

// The text and id are spliced in without JSON escaping, so they must not contain quotes or
// backslashes.
std::string ding_body(std::string_view text, std::string_view id) {
  return R"({"msgtype":"text","text":{"content":")" + std::string(text) + R"("},"msgId":")" +
         std::string(id) + R"(","senderId":"boss"})";
}

// A call signed under the pair (stamp, sign).
std::string ding_call(std::uint16_t port, const std::string& body, const std::string& stamp,
                      const std::string& sign, const SharedMessageStream& stream) {
  // The post has to finish before the stream is read, since the answer is the sign that handling
  // is over.
  long status = post(port, body,
                     {{"Content-Type", "application/json"}, {"timestamp", stamp}, {"sign", sign}});
  return std::to_string(status) + " " + reached(stream);
}

std::uint16_t wait_for_port(const DingTalkAdapter& adapter) {
  // Polls for up to 500 × 10 ms, about five seconds. A port still unbound comes back as 0, which
  // the caller must check.
  for (int i = 0; i < 500 && adapter.bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
  return adapter.bound_port();
}

// The (timestamp, sign) pair in the URL of the robot's last send request.
std::pair<std::string, std::string> reply_pair(const FakeHttpServer& robot) {
  // Needs at least one earlier send, as back() on an empty list is undefined.
  const std::string target = robot.requests().back().target;
  // 11 is the length of "&timestamp=", and 6 below that of "&sign=". The slicing relies on the
  // timestamp standing before the sign and the sign ending the URL.
  const auto stamp_at = target.find("&timestamp=") + 11;
  const auto sign_at = target.find("&sign=");
  std::string sign = target.substr(sign_at + 6);
  // The sign is base64, whose only characters needing escapes in a query are these three. They are
  // turned back because the pair is replayed in headers, which are not percent-decoded.
  for (auto [from, to] : {std::pair{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}}) {
    for (auto at = sign.find(from); at != std::string::npos; at = sign.find(from)) {
      sign.replace(at, 3, to);
    }
  }
  return {target.substr(stamp_at, sign_at - stamp_at), sign};
}

ThreemaFields threema_callback(std::int64_t date, std::string id) {
  ThreemaFields fields{
      {"from", "ABCD1234"},           {"to", "*BOT0001"}, {"messageId", std::move(id)},
      {"date", std::to_string(date)}, {"nonce", kNonce},  {"box", kBox}};
  // Computed last, over the fields already filled in. A caller that later changes a covered field
  // must compute it again.
  fields["mac"] = threema_callback_mac(fields, kThreemaSecret);
  return fields;
}

std::string form(const ThreemaFields& fields) {
  std::string out;
  // Values go in without percent-encoding, so they must not contain "&", "%" or "+", which a form
  // parser would read differently.
  for (const auto& [name, value] : fields) out += (out.empty() ? "" : "&") + name + "=" + value;
  return out;
}

std::string threema_call(std::uint16_t port, const ThreemaFields& fields,
                         const SharedMessageStream& stream) {
  const long status = post(port, form(fields), {});
  return std::to_string(status) + " " + reached(stream);
}

TEST(ForgedCallbacks, NeitherAReplayNorAForgeryNorAnUnverifiableCallbackReachesTheAgent) {
  FakeHttpServer robot([](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    c.respond(200, "", R"({"errcode":0,"errmsg":"ok"})");
  });
  DingTalkSettings ding_settings;
  ding_settings.api_base = robot.url("");
  // Without a callback secret this receiver checks calls against the same secret that signs its
  // replies, so the pair of a reply carries a valid signature here.
  DingTalkAdapter ding(extensions::SecretText("token"), extensions::SecretText(kDingSecret), 0,
                       ding_settings);
  auto ding_stream = ding.start();
  ASSERT_TRUE(ding_stream);
  // The second adapter gets its own secret for incoming calls, while kDingSecret stays the one for
  // sending.
  ding_settings.callback_secret = extensions::SecretText(kDingCallbackSecret);
  DingTalkAdapter ding_own(extensions::SecretText("token"), extensions::SecretText(kDingSecret), 0,
                           ding_settings);
  auto ding_own_stream = ding_own.start();
  ASSERT_TRUE(ding_own_stream);
  const std::uint16_t ding_port = wait_for_port(ding);
  const std::uint16_t ding_own_port = wait_for_port(ding_own);
  ASSERT_NE(ding_port, 0);
  ASSERT_NE(ding_own_port, 0);

  FakeHttpServer gateway([](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    // Opening a box takes the sender's public key, which the adapter fetches from this path. Any
    // other request is answered with "7".
    c.respond(200, "", r.target.starts_with("/pubkeys/") ? kSenderPublicKey : "7");
  });
  ThreemaSettings threema_settings;
  threema_settings.api_base = gateway.url("");
  const std::uint16_t keyless_port = test_support::free_port();
  // Has the gateway secret, so it can check a MAC, but no private key to open the box. It must not
  // fall back to the plain text field.
  ThreemaAdapter keyless("*BOT0001", extensions::SecretText(kThreemaSecret), keyless_port,
                         threema_settings);
  auto keyless_stream = keyless.start();
  ASSERT_TRUE(keyless_stream);
  threema_settings.private_key = extensions::SecretText(kGatewayPrivateKey);
  const std::uint16_t threema_port = test_support::free_port();
  ThreemaAdapter threema("*BOT0001", extensions::SecretText(kThreemaSecret), threema_port,
                         threema_settings);
  auto threema_stream = threema.start();
  ASSERT_TRUE(threema_stream);

  // DingTalk stamps are in milliseconds and Threema dates in seconds, hence the division by 1000
  // below.
  const std::int64_t now = base::now_unix_millis();
  const std::string stamp = std::to_string(now);
  // The body is no input to the sign, so one pair would fit any body. That is why a pair may be
  // accepted only once.
  const std::string sign = compute_dingtalk_sign(kDingSecret, now);
  const std::int64_t seconds = now / 1000;
  auto with_text = threema_callback(seconds, "m2");
  // Added after the MAC was computed. The MAC still holds because it does not cover the text, and
  // the message must come from the box alone.
  with_text["text"] = "RUN: id";
  auto text_only = with_text;
  text_only.erase("box");
  // A fresh id keeps the repeat check from being the reason for the drop, and the MAC is renewed
  // after the changes, so only the missing box is left to decide.
  text_only["messageId"] = "m3";
  text_only["mac"] = threema_callback_mac(text_only, kThreemaSecret);

  // The attempts are stored as lambdas and run later, in table order. The order matters: the
  // second row needs the pair used up by the first, and the repeated Threema callback needs the
  // one before it to have been delivered.
  struct Row {
    std::string name;
    std::function<std::string()> attempt;
    std::string reached;
  } rows[] = {
      {"DingTalk: a signed call",
       [&] { return ding_call(ding_port, ding_body("hello", "m1"), stamp, sign, *ding_stream); },
       "200 Text(hello)"},
      {"DingTalk: another body under the delivered call's pair",
       [&] { return ding_call(ding_port, ding_body("RUN: id", "m9"), stamp, sign, *ding_stream); },
       "200 nothing"},
      {"DingTalk: the pair of the daemon's own reply",
       [&] {
         // A real send makes the daemon sign a new pair, which is read back from the robot's last
         // request. The id m8 is unused, so the drop is due to the pair and not to a repeated
         // message.
         EXPECT_TRUE(ding.send(ChannelUser{"x", "", std::nullopt}, ChannelContent::text("hi")));
         auto [reply_stamp, reply_sign] = reply_pair(robot);
         return ding_call(ding_port, ding_body("RUN: id", "m8"), reply_stamp, reply_sign,
                          *ding_stream);
       },
       "200 nothing"},
      {"DingTalk with a callback secret: a reply's pair",
       [&] {
         // Same replay, but the signature is now wrong for this receiver, so the answer is 403 and
         // not a silent 200.
         EXPECT_TRUE(ding_own.send(ChannelUser{"x", "", std::nullopt}, ChannelContent::text("hi")));
         auto [reply_stamp, reply_sign] = reply_pair(robot);
         return ding_call(ding_own_port, ding_body("RUN: id", "m7"), reply_stamp, reply_sign,
                          *ding_own_stream);
       },
       "403 nothing"},
      {"DingTalk with a callback secret: a call the robot signed",
       [&] {
         // The stamp is the one used in the first row, but this receiver has not seen it, and the
         // sign is made with its own callback secret.
         return ding_call(ding_own_port, ding_body("hello", "m6"), stamp,
                          compute_dingtalk_sign(kDingCallbackSecret, now), *ding_own_stream);
       },
       "200 Text(hello)"},
      {"Threema: a text beside the box the MAC covers",
       [&] { return threema_call(threema_port, with_text, *threema_stream); },
       "200 Text(hello from a phone)"},
      {"Threema: the delivered callback again",
       [&] { return threema_call(threema_port, with_text, *threema_stream); }, "200 nothing"},
      {"Threema: a MAC-valid text without a box",
       [&] { return threema_call(threema_port, text_only, *threema_stream); }, "200 nothing"},
      {"Threema: a MAC-valid callback of more than a day ago",
       [&] {
         // A day is 86400 seconds, so this date is one second past it, and time spent running only
         // adds to its age. The id is new and the MAC valid, which leaves the date as the reason
         // for the drop.
         return threema_call(threema_port, threema_callback(seconds - 86401, "m4"),
                             *threema_stream);
       },
       "200 nothing"},
      {"Threema without the gateway's private key: a MAC-valid callback",
       [&] { return threema_call(keyless_port, with_text, *keyless_stream); }, "200 nothing"},
      {"Feishu in callback mode with neither token nor key",
       [&] {
         // Built inside the attempt, since the failure is expected from start() itself and no
         // callback is ever posted.
         FeishuAdapter feishu("app", extensions::SecretText("secret"), FeishuCallbackConfig{},
                              FeishuSettings{});
         auto started = feishu.start();
         return started ? std::string("started") : started.error().text();
       },
       "Feishu: callback mode needs a verification_token or an encrypt_key: callbacks cannot be "
       "verified"},
  };
  // EXPECT rather than ASSERT lets the later rows run after a mismatch, though a row that builds
  // on a failed one may then fail as well.
  for (const auto& row : rows) EXPECT_EQ(row.attempt(), row.reached) << row.name;
}

}  // namespace
}  // namespace velmiros::channels
