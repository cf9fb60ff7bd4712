// The WhatsApp adapter against a fake Cloud API and a fake Web gateway on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/channels/whatsapp/whatsapp_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

std::shared_ptr<WhatsAppAdapter> cloud_adapter(const FakeHttpServer& server) {
  WhatsAppSettings settings;
  settings.api_base = server.url("");
  return std::make_shared<WhatsAppAdapter>("12345", extensions::SecretText("tok"),
                                           extensions::SecretText("verify"), 8443,
                                           std::vector<std::string>{}, settings);
}

TEST(WhatsAppCloud, SendsEachContentKindWithTheBearerToken) {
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
  ASSERT_TRUE(adapter->send(user, ChannelContent::text(std::string(4097, 'a'))));
  ASSERT_TRUE(adapter->send(user, ChannelContent{ChannelContent::Image{"http://i/p.png", {}}}));
  ASSERT_TRUE(adapter->send(user, ChannelContent{ChannelContent::File{"http://f/d.pdf", "d.pdf"}}));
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
  refuse_after = 1;
  auto refused = adapter->send(user, ChannelContent::text(std::string(4096 * 2 + 1, 'b')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(WhatsApp API error 400 Bad Request: {"error":"bad"})");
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
  auto adapter = std::make_shared<WhatsAppAdapter>("", extensions::SecretText(""),
                                                   extensions::SecretText(""), 8443,
                                                   std::vector<std::string>{});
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
  const char* texts[] = {"hi", "(Image \u2014 not supported in Web mode)",
                         "(File: a.pdf \u2014 not supported in Web mode)",
                         "(Unsupported content type in Web mode)"};
  for (int i = 0; i < 4; ++i) {
    auto body = json::parse(requests[i].body);
    EXPECT_EQ(body["to"], "+4911");
    EXPECT_EQ(body["text"], texts[i]);
  }
  auto empty = adapter->send(user, ChannelContent::text(""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("WhatsApp gateway error 400 Bad Request: ")) << empty.error();

  WhatsAppAdapter cloud("1", extensions::SecretText("t"), extensions::SecretText(""), 1, {});
  cloud.with_gateway_url(std::string());
  EXPECT_FALSE(cloud.gateway_url());
}

TEST(WhatsAppAdapter, TheStreamEndsAtOnceAndStopEndsTheTasks) {
  WhatsAppAdapter adapter("1", extensions::SecretText("t"), extensions::SecretText(""), 1, {});
  EXPECT_TRUE(adapter.stop());
  auto first = adapter.start();
  auto second = adapter.start();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->recv(std::chrono::seconds(1)).error(), base::WaitError::closed);
  EXPECT_EQ((*second)->recv(std::chrono::seconds(1)).error(), base::WaitError::closed);
  EXPECT_TRUE(adapter.stop());
}

}  // namespace
}  // namespace velmiros::channels
