// The Threema adapter: webhook bodies and callbacks (with and without the gateway's MAC) as
// tables, and the adapter against a loopback fake of the gateway (credential check, simple send
// in parts, an error answer) with callbacks posted to its own webhook listener.
#include <gtest/gtest.h>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/threema/threema_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/free_port.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;

constexpr const char* kSecret = "gw-s3cret";

std::string describe(const ThreemaFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += name + "=" + value + ";";
  return out;
}

TEST(ThreemaWebhook, BodiesGiveFieldsFromJsonOrAForm) {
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

ThreemaFields callback(std::string from, std::string text) {
  ThreemaFields fields{{"from", std::move(from)}, {"to", "*BOT0001"}, {"messageId", "m1"},
                       {"date", "1700000000"},    {"nonce", "n1"},    {"box", "b1"},
                       {"text", std::move(text)}};
  fields["mac"] = threema_callback_mac(fields, kSecret);
  return fields;
}

std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  return m->platform_message_id + " " + m->sender.platform_id + " " +
         content_debug_text(m->content);
}

TEST(ThreemaWebhook, OnlyCallbacksWithTheGatewaysMacBecomeMessages) {
  auto wrong_mac = callback("ABCD1234", "hi");
  wrong_mac["mac"] = std::string(64, '0');
  auto no_mac = callback("ABCD1234", "hi");
  no_mac.erase("mac");
  auto changed = callback("ABCD1234", "hi");
  changed["from"] = "EVIL0001";
  auto body_only = callback("ABCD1234", "x");
  body_only.erase("text");
  body_only["body"] = "from the body";
  struct Case {
    std::string name;
    ThreemaFields fields;
    std::string message;
  } cases[] = {
      {"a text", callback("ABCD1234", "hi"), "m1 ABCD1234 Text(hi)"},
      {"a command", callback("ABCD1234", "/help me  now"),
       "m1 ABCD1234 Command { name: help, args: [me, now] }"},
      {"the body field", body_only, "m1 ABCD1234 Text(from the body)"},
      {"a wrong MAC", wrong_mac, "none"},
      {"no MAC", no_mac, "none"},
      {"a sender the MAC does not cover", changed, "none"},
      {"the adapter's own ID", callback("*BOT0001", "hi"), "none"},
      {"empty text", callback("ABCD1234", ""), "none"},
      {"no sender", ThreemaFields{{"text", "hi"}}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_threema_webhook(c.fields, "*BOT0001", kSecret)), c.message) << c.name;
  }
  auto message = parse_threema_webhook(callback("ABCD1234", "hi"), "*BOT0001", kSecret);
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->is_group);
  EXPECT_EQ(std::get<std::string>(message->metadata.at("nonce")), "n1");
}

std::string form(const ThreemaFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += (out.empty() ? "" : "&") + name + "=" + value;
  return out;
}

TEST(ThreemaAdapterTest, CreditsAreCheckedCallbacksArriveAndRepliesGoOutInParts) {
  int send_status = 200;
  FakeHttpServer gateway([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.method == "GET") {
      c.respond(200, "", " 42\n");
    } else {
      c.respond(send_status, "", send_status == 200 ? "msgid" : "no credits");
    }
  });
  ThreemaSettings settings;
  settings.api_base = gateway.url("");
  settings.listen_host = "127.0.0.1";
  std::uint16_t port = test_support::free_port();
  base::LogCapture logs;
  ThreemaAdapter adapter("*BOT0001", extensions::SecretText(kSecret), port, settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_TRUE(logs.contains(base::LogLevel::info,
                            "Threema Gateway adapter authenticated (ID: *BOT0001, credits: 42)"));
  std::string webhook = "http://127.0.0.1:" + std::to_string(port) + "/";
  base::HttpRequest get;
  get.url = webhook;
  EXPECT_EQ(base::http_request(get)->status, 405);
  base::HttpRequest forged;
  forged.method = "POST";
  forged.url = webhook;
  auto bad = callback("ABCD1234", "forged");
  bad["mac"] = std::string(64, 'a');
  forged.body = form(bad);
  EXPECT_EQ(base::http_request(forged)->status, 200);
  base::HttpRequest post;
  post.method = "POST";
  post.url = webhook;
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = form(callback("ABCD1234", "hello"));
  EXPECT_EQ(base::http_request(post)->status, 200);
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hello)");

  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(3600, 'x') + " &=")));
  auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, std::string("/credits?from=*BOT0001&secret=") + kSecret);
  EXPECT_EQ(requests[1].target, "/send_simple");
  EXPECT_EQ(requests[1].body,
            "from=%2ABOT0001&to=ABCD1234&secret=gw-s3cret&text=" + std::string(3500, 'x'));
  EXPECT_EQ(requests[2].body, "from=%2ABOT0001&to=ABCD1234&secret=gw-s3cret&text=" +
                                  std::string(100, 'x') + "+%26%3D");
  send_status = 401;
  EXPECT_EQ(adapter.send(message->sender, ChannelContent::text("x")).error().text(),
            "Threema API error 401 Unauthorized: no credits");
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kSecret), std::string::npos) << record.message;
  }
}

TEST(ThreemaAdapterTest, ARefusedCheckFailsTheStartWithoutTheSecret) {
  FakeHttpServer gateway([](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    c.respond(401, "", "");
  });
  ThreemaSettings settings;
  settings.api_base = gateway.url("");
  ThreemaAdapter adapter("*BOT0001", extensions::SecretText(kSecret), 0, settings);
  EXPECT_EQ(adapter.start().error().text(), "Threema Gateway authentication failed");
  settings.api_base = "http://127.0.0.1:1";
  ThreemaAdapter unreachable("*BOT0001", extensions::SecretText(kSecret), 0, settings);
  auto failed = unreachable.start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().find(kSecret), std::string::npos) << failed.error().text();
}

}  // namespace
}  // namespace velmiros::channels
