// The WhatsApp adapter against a fake Cloud API and a fake Web gateway on 127.0.0.1.
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"
#include "velmiros/channels/whatsapp/whatsapp_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "webhook_post.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// Drives the WhatsApp adapter through its two ways of sending and through its webhook. The send
// tests run a local fake server, call `send` and then read the recorded requests to check target,
// headers and JSON body. The parsing test gives hand-built notifications straight to
// `whatsapp_notification_messages` and compares a flat description of the result. The webhook test
// starts a real listener, posts signed and unsigned bodies to it and reads the stream, so there
// the adapter must be started and its port bound before the first call.
std::shared_ptr<WhatsAppAdapter> cloud_adapter(const FakeHttpServer& server) {
  WhatsAppSettings settings;
  settings.api_base = server.url("");
  return std::make_shared<WhatsAppAdapter>("12345", extensions::SecretText("tok"),
                                           extensions::SecretText("verify"), 8443,
                                           std::vector<std::string>{}, settings);
}

TEST(WhatsAppCloud, SendsEachContentKindWithTheBearerToken) {
  // The handler counts requests in `seen` and answers 400 from index `refuse_after` on. At 1000
  // nothing in the first half is refused; lowering it later provokes a refusal without a second
  // server. Both are atomic because the handler and the test body share them.
  std::atomic<int> refuse_after{1000};
  std::atomic<int> seen{0};
  FakeHttpServer api([&](const FakeHttpServer::Request&, auto& connection) {
    if (seen++ >= refuse_after) {
      connection.respond(400, "", R"({"error":"bad"})");
    } else {
      connection.respond(200, "", "{}");
    }
  });
  auto adapter = cloud_adapter(api);
  ChannelUser user{"+4911", "Ann", std::nullopt};
  // 4097 characters are one over the piece size, so this text goes out as 4096 and 1, and the five
  // sends make six requests.
  ASSERT_TRUE(adapter->send(user, ChannelContent::text(std::string(4097, 'a'))));
  ASSERT_TRUE(adapter->send(user, ChannelContent{ChannelContent::Image{"http://i/p.png", {}}}));
  ASSERT_TRUE(adapter->send(user, ChannelContent{ChannelContent::File{"http://f/d.pdf", "d.pdf"}}));
  // JSON has no NaN: nlohmann writes it as null, which the longitude check below relies on.
  ASSERT_TRUE(adapter->send(user, ChannelContent{ChannelContent::Location{1.5, NAN}}));
  ASSERT_TRUE(adapter->send(user, ChannelContent{ChannelContent::Voice{"http://v", 3}}));
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/v21.0/12345/messages");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  }
  EXPECT_EQ(json::parse(requests[0].body)["text"]["body"].get<std::string>().size(), 4096u);
  EXPECT_EQ(json::parse(requests[1].body)["text"]["body"], "a");
  EXPECT_EQ(json::parse(requests[2].body)["image"]["caption"], "");
  EXPECT_EQ(json::parse(requests[3].body)["document"]["filename"], "d.pdf");
  EXPECT_TRUE(json::parse(requests[4].body)["location"]["longitude"].is_null());
  EXPECT_EQ(json::parse(requests[5].body)["text"]["body"], "(Unsupported content type)");

  // A refusal on the second of three pieces: the third is not sent.
  seen = 0;
  // With the counter back at 0, request 0 passes and request 1 gets the 400. The 8193 characters
  // make pieces of 4096, 4096 and 1, so a `seen` of 2 leaves the last one unsent.
  refuse_after = 1;
  auto refused = adapter->send(user, ChannelContent::text(std::string(4096 * 2 + 1, 'b')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"(WhatsApp API error 400 Bad Request: {"error":"bad"})");
  EXPECT_EQ(seen.load(), 2);
}

TEST(WhatsAppWeb, SendsPlainTextToTheGateway) {
  FakeHttpServer gateway([&](const FakeHttpServer::Request& request, auto& connection) {
    auto body = json::parse(request.body);
    if (body["text"] == "") {
      connection.respond(400, "", R"({"error":"Missing \"to\" or \"text\" field"})");
    } else {
      connection.respond(200, "", R"({"success":true,"message":"Sent"})");
    }
  });
  auto adapter = std::make_shared<WhatsAppAdapter>(
      "", extensions::SecretText(""), extensions::SecretText(""), 8443, std::vector<std::string>{});
  // The address ends in slashes, yet the target must come out as `/message/send`, so they have to
  // be dropped before the path is joined on.
  adapter->with_gateway_url(gateway.url("//"));
  ASSERT_TRUE(adapter->gateway_url());
  ChannelUser user{"+4911", "Ann", std::nullopt};
  ASSERT_TRUE(adapter->send(user, ChannelContent::text("hi")));
  ASSERT_TRUE(adapter->send(user, ChannelContent{ChannelContent::Image{"http://i", {}}}));
  ASSERT_TRUE(adapter->send(user, ChannelContent{ChannelContent::File{"http://f", "a.pdf"}}));
  ASSERT_TRUE(adapter->send(user, ChannelContent{ChannelContent::Location{1, 2}}));
  auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/message/send");
  EXPECT_TRUE(requests[0].header("Authorization").empty());
  // Entry i belongs to send i above. Content that Web mode does not carry is replaced by a note,
  // and the send still counts as a success.
  const char* texts[] = {"hi", "(Image \u2014 not supported in Web mode)",
                         "(File: a.pdf \u2014 not supported in Web mode)",
                         "(Unsupported content type in Web mode)"};
  for (int i = 0; i < 4; ++i) {
    auto body = json::parse(requests[i].body);
    EXPECT_EQ(body["to"], "+4911");
    EXPECT_EQ(body["text"], texts[i]);
  }
  // The fake answers this text with 400, and the adapter must return that status in its error
  // instead of reporting success.
  auto empty = adapter->send(user, ChannelContent::text(""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("WhatsApp gateway error 400 Bad Request: "))
      << empty.error().text();

  WhatsAppAdapter cloud("1", extensions::SecretText("t"), extensions::SecretText(""), 1, {});
  // An empty address leaves the gateway unset, so `gateway_url` has no value.
  cloud.with_gateway_url(std::string());
  EXPECT_FALSE(cloud.gateway_url());
}

// A gateway address puts the adapter in Web mode, where the stream brings no messages. That it
// ends with `closed` and not `timed_out` matters: a reader learns that there is nothing to wait
// for. The test also holds that a stop before any start succeeds and that a second start without a
// stop in between returns a stream too.
TEST(WhatsAppAdapter, InWebModeTheStreamEndsAtOnceAndStopEndsTheTasks) {
  WhatsAppAdapter adapter("1", extensions::SecretText("t"), extensions::SecretText(""), 1, {});
  adapter.with_gateway_url("http://127.0.0.1:1");
  EXPECT_TRUE(adapter.stop());
  auto first = adapter.start();
  auto second = adapter.start();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->recv(std::chrono::seconds(1)).error(), base::WaitError::closed);
  EXPECT_EQ((*second)->recv(std::chrono::seconds(1)).error(), base::WaitError::closed);
  EXPECT_TRUE(adapter.stop());
}

// Flattens each message to `id|sender id|name|content;`, so one string comparison checks count,
// order and fields together.
std::string describe(const std::vector<ChannelMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += m.platform_message_id + "|" + m.sender.platform_id + "|" + m.sender.display_name + "|" +
           content_debug_text(m.content) + ";";
  }
  return out;
}

// Wraps the given array of messages in a notification. In nlohmann's brace syntax a list of key
// and value pairs becomes an object and one more brace level makes an array around it, so `entry`,
// `changes` and `contacts` are arrays of one object. The only contact is 4911, so a message from
// another number has no profile name.
json notification(const std::string& number, json messages) {
  return {{"object", "whatsapp_business_account"},
          {"entry",
           {{{"id", "waba"},
             {"changes",
              {{{"field", "messages"},
                {"value",
                 {{"messaging_product", "whatsapp"},
                  {"metadata", {{"phone_number_id", number}}},
                  {"contacts", {{{"wa_id", "4911"}, {"profile", {{"name", "Ann"}}}}}},
                  {"messages", std::move(messages)}}}}}}}}}};
}

// The timestamp is Unix seconds written as text. It defaults to now because the webhook refuses
// old messages; a caller passes `at` to make a stale one.
json text_message(const std::string& id, const std::string& from, const std::string& text,
                  std::int64_t at = base::now_unix_seconds()) {
  return {{"id", id},
          {"from", from},
          {"timestamp", std::to_string(at)},
          {"type", "text"},
          {"text", {{"body", text}}}};
}

TEST(WhatsAppCloudWebhook, TextMessagesOfTheNumberFromAdmittedSendersBecomeMessages) {
  // w3 is an image and must vanish. w2 begins with a slash and becomes a command, and its sender
  // is not among the contacts, so the number 4922 stands in for the name.
  const json messages = {text_message("w1", "4911", "hi"),
                         text_message("w2", "4922", "/help me"),
                         {{"id", "w3"}, {"from", "4911"}, {"type", "image"}},
                         text_message("w4", "4911", "")};
  // `number` is the phone number id to accept and `allowed` lists the admitted senders. In the
  // second case the entry +4911 admits the bare 4911 and shuts out 4922. In the third a
  // notification for 12345 gives nothing, because the number asked for is another.
  struct Case {
    std::string number;
    std::vector<std::string> allowed;
    const char* messages;
  } cases[] = {
      {"", {}, "w1|4911|Ann|Text(hi);w2|4922|4922|Command { name: help, args: [me] };"},
      {"12345", {"+4911"}, "w1|4911|Ann|Text(hi);"},
      {"other", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(whatsapp_notification_messages(notification("12345", messages), c.number,
                                                      c.allowed)),
              c.messages)
        << c.number;
  }
  json other = notification("12345", messages);
  // The same messages under another `object` must give nothing, whatever the number and senders.
  other["object"] = "page";
  EXPECT_TRUE(whatsapp_notification_messages(other, "", {}).empty());
}

TEST(WhatsAppCloudWebhook, OnlySignedFreshNotificationsArriveOnce) {
  WhatsAppSettings settings;
  settings.app_secret = extensions::SecretText("app-secret");
  // Declared before the adapter, so it records the start and outlives the adapter.
  base::LogCapture logs;
  WhatsAppAdapter adapter("12345", extensions::SecretText("tok"), extensions::SecretText("vt"), 0,
                          {}, settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  // The adapter was given port 0, which lets the system choose a free one; the calls below need
  // the port that was really bound.
  const auto port = testing::wait_bound(adapter);
  ASSERT_NE(port, 0);
  // Signs with HMAC-SHA256 over the exact bytes of the body, in lower-case hex after `sha256=`.
  // Each body is dumped once and that same string is signed and posted, since any difference in
  // spacing would break the signature.
  auto signed_for = [](const std::string& secret, const std::string& body) {
    return std::vector<base::HttpHeader>{
        {"Content-Type", "application/json"},
        {"X-Hub-Signature-256", "sha256=" + hex_lower(hmac_sha256(secret, body))}};
  };
  const std::string body = notification("12345", {text_message("w1", "4911", "hello")}).dump();
  const std::string stale =
      notification("12345", {text_message("w0", "4911", "old", base::now_unix_seconds() - 3600)})
          .dump();
  // The cases run in order on one listener, so `replayed` must follow `signed`: it is answered 200
  // as well but yields no second message. The token `v` is a prefix of `vt` and still gets 403.
  // `oversized` posts 2 MiB of spaces with a signature made for `body`; expecting 413 and not 401
  // means the size is judged before the signature.
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::string body;
    std::vector<base::HttpHeader> headers;
    long status;
  } cases[] = {
      {"handshake",
       "GET",
       "/webhook?hub.mode=subscribe&hub.verify_token=vt&hub.challenge=9",
       "",
       {},
       200},
      {"wrong handshake", "GET", "/webhook?hub.mode=subscribe&hub.verify_token=v", "", {}, 403},
      {"unsigned", "POST", "/webhook", body, {{"Content-Type", "application/json"}}, 401},
      {"badly signed", "POST", "/webhook", body, signed_for("x", body), 401},
      {"stale", "POST", "/webhook", stale, signed_for("app-secret", stale), 401},
      {"signed", "POST", "/webhook", body, signed_for("app-secret", body), 200},
      {"replayed", "POST", "/webhook", body, signed_for("app-secret", body), 200},
      {"oversized", "POST", "/webhook", std::string(2 << 20, ' '), signed_for("app-secret", body),
       413},
      {"other path", "POST", "/hook", body, signed_for("app-secret", body), 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::call(port, c.method, c.target, c.body, c.headers).status, c.status)
        << c.what;
  }
  auto message = (*stream)->recv(std::chrono::seconds(10));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->sender.platform_id, "4911");
  // A message here would mean that the replay or one of the refused posts got through. The wait is
  // short because a passing run spends it in full.
  EXPECT_EQ((*stream)->recv(std::chrono::milliseconds(200)).error(), base::WaitError::timed_out);
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(std::chrono::seconds(10)).error(), base::WaitError::closed);
  // The receiver's task writes its last line after it has closed the stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a line that never comes into a failed check below instead of a hanging
  // test.
  while (!logs.contains(base::LogLevel::info, "WhatsApp adapter stopped") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "WhatsApp adapter stopped"));

  // Without the secret it starts for sending and takes no notification: its start and stop say
  // what any start and stop say, and the warning tells why nothing arrives.
  logs.clear();
  WhatsAppAdapter unsigned_adapter("1", extensions::SecretText("t"), extensions::SecretText(""),
                                   8443, {});
  auto unsigned_stream = unsigned_adapter.start();
  ASSERT_TRUE(unsigned_stream);
  EXPECT_EQ((*unsigned_stream)->recv(std::chrono::seconds(1)).error(), base::WaitError::closed);
  ASSERT_TRUE(unsigned_adapter.stop());
  // The log was cleared before this adapter was built, so the first adapter's stop line cannot end
  // the wait early.
  const auto stopped_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!logs.contains(base::LogLevel::info, "WhatsApp adapter stopped") &&
         std::chrono::steady_clock::now() < stopped_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string lines;
  // Joining only the records of this target keeps lines from other components out of the exact
  // comparison, in which level, text and order all count.
  for (const auto& record : logs.records()) {
    if (record.target == "velmiros_channels::whatsapp") {
      lines += std::string(base::log_level_word(record.level)) + " " + record.message + "\n";
    }
  }
  EXPECT_EQ(lines,
            "info Starting WhatsApp webhook listener on port 8443\n"
            "warn WhatsApp app secret missing: webhook notifications cannot be verified; inbound "
            "messages are refused until WHATSAPP_APP_SECRET is set, sending works\n"
            "info WhatsApp webhook ready on port 8443 (verify_token configured)\n"
            "info Configure your webhook URL: https://your-domain:8443/webhook\n"
            "info WhatsApp adapter stopped\n");
}

}  // namespace
}  // namespace velmiros::channels
