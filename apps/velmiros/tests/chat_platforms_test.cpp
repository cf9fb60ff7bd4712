// The daemon with a Discord and a Slack section in config.toml: both adapters start at boot
// against local platforms (named by the daemon's settings), a chat message reaches the
// assistant and its reply goes back, the credential test route answers, and at SIGTERM the
// gateway connection is closed properly. The tokens never reach the log.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon_run.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros {
namespace {

using app_testing::DaemonRun;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;
using test_support::ScriptedReply;

// The bodies a fake REST side received at targets ending with `suffix`, once there are `count`.
std::vector<json> wait_posts(const FakeHttpServer& server, std::string_view suffix,
                             std::size_t count) {
  // Bounds the wait at 60 seconds. On expiry the bodies found so far are returned instead of a
  // failure being recorded, so callers must check the size themselves.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    std::vector<json> bodies;
    for (const auto& request : server.requests()) {
      if (request.target.ends_with(suffix)) bodies.push_back(json::parse(request.body));
    }
    // More than `count` bodies may come back, so a duplicate post that has already arrived fails
    // the callers' check for exactly one.
    if (bodies.size() >= count || std::chrono::steady_clock::now() > deadline) return bodies;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

using ChatPlatformsTest = app_testing::FakeProviderHomeTest;

TEST_F(ChatPlatformsTest, DiscordAndSlackChatsReachTheAssistantOnTheDaemonsPath) {
  // Written by the gateway's callback while the test body polls it, hence atomic; 0 means no close
  // has been recorded yet. It is declared before the servers and the daemon, so it is destroyed
  // after them and the callback's reference stays valid.
  std::atomic<std::uint16_t> gateway_close{0};
  FakeWebSocketServer gateway([&](FakeWebSocketServer::Connection& connection) {
    connection.send_text(R"({"op":10,"d":{"heartbeat_interval":45000}})");
    // Without an IDENTIFY within 30 seconds the callback gives up, no chat message is sent and
    // `gateway_close` stays 0.
    if (!connection.read_text(std::chrono::seconds(30))) return;  // IDENTIFY
    // READY names the bot's own user as "B"; the message below comes from author "42", so it can't
    // be taken for the bot's own.
    connection.send_text(json{
        {"op", 0}, {"t", "READY"}, {"s", 1}, {"d", {{"user", {{"id", "B"}}}, {"session_id", "S"}}}}
                             .dump());
    connection.send_text(json{{"op", 0},
                              {"t", "MESSAGE_CREATE"},
                              {"s", 2},
                              {"d",
                               {{"id", "m1"},
                                {"channel_id", "c9"},
                                {"content", "hello from discord"},
                                {"author", {{"id", "42"}, {"username", "zed"}}}}}}
                             .dump());
    // Drains whatever the client sends, without answering, until the connection ends or 120
    // seconds pass in silence. The close code is read only after that.
    while (connection.read_text(std::chrono::seconds(120))) {
    }
    gateway_close = connection.closed_code();
  });
  FakeHttpServer discord([&](const FakeHttpServer::Request& request, auto& out) {
    if (request.target.ends_with("/gateway/bot")) {
      out.respond(200, "", json{{"url", gateway.url("")}}.dump());
    } else {
      out.respond(200, "", "{}");
    }
  });
  // The event goes out as soon as the client connects. Its mention `<@UB>` matches the `user_id`
  // that the fake `auth.test` returns below.
  FakeWebSocketServer socket([&](FakeWebSocketServer::Connection& connection) {
    connection.send_text(json{{"type", "events_api"},
                              {"envelope_id", "E1"},
                              {"payload",
                               {{"event",
                                 {{"type", "app_mention"},
                                  {"user", "U1"},
                                  {"channel", "C1"},
                                  {"text", "<@UB> hello from slack"},
                                  {"ts", "1700000000.000100"}}}}}}
                             .dump());
    while (connection.read_text(std::chrono::seconds(120))) {
    }
  });
  FakeHttpServer slack([&](const FakeHttpServer::Request& request, auto& out) {
    if (request.target.ends_with("/auth.test")) {
      out.respond(200, "", R"({"ok":true,"user_id":"UB"})");
    } else if (request.target.ends_with("/apps.connections.open")) {
      out.respond(200, "", json{{"ok", true}, {"url", socket.url("/")}}.dump());
    } else {
      out.respond(200, "", R"({"ok":true})");
    }
  });

  // Appends, because SetUp has already written the default model to this file and the provider key
  // to secrets.env; truncating either would cut the assistant off from the fake provider.
  std::ofstream(home_ / "config.toml", std::ios::app)
      << "\n[channels.discord]\ndefault_agent = \"assistant\"\n"
         "\n[channels.slack]\ndefault_agent = \"assistant\"\n";
  std::ofstream(home_ / "secrets.env", std::ios::app)
      << "DISCORD_BOT_TOKEN=dc-e2e-token\nSLACK_APP_TOKEN=xapp-e2e\nSLACK_BOT_TOKEN=xoxb-e2e\n";
  // The two chats may reach the provider in either order, so both queued replies are the same
  // text.
  provider_.enqueue(ScriptedReply::of_text("**Hi** there"));
  provider_.enqueue(ScriptedReply::of_text("**Hi** there"));

  auto env = app_testing::kProviderKeys;
  env.push_back("VELMIROS_DISCORD_API_URL=" + discord.url("/api/v10"));
  env.push_back("VELMIROS_SLACK_API_URL=" + slack.url("/api"));
  // Starts the daemon, so the config, the secrets, the queued replies and all four local servers
  // must be ready by now.
  DaemonRun daemon(home_, env);

  auto discord_replies = wait_posts(discord, "/channels/c9/messages", 1);
  ASSERT_EQ(discord_replies.size(), 1u) << daemon.log_text();
  EXPECT_EQ(discord_replies[0]["content"], "**Hi** there");
  auto slack_replies = wait_posts(slack, "/chat.postMessage", 1);
  ASSERT_EQ(slack_replies.size(), 1u) << daemon.log_text();
  // The same reply that Discord gets unchanged arrives here with Slack's bold: `**Hi**` becomes
  // `*Hi*`.
  EXPECT_EQ(slack_replies[0]["text"], "*Hi* there");
  EXPECT_EQ(slack_replies[0]["channel"], "C1");

  auto channels = daemon.get_json("/api/channels");
  int configured = 0;
  for (const auto& entry : channels["channels"]) {
    if (entry["name"] == "discord" || entry["name"] == "slack") {
      EXPECT_EQ(entry["configured"], true) << entry.dump();
      EXPECT_EQ(entry["has_token"], true) << entry.dump();
      ++configured;
    }
  }
  // Guards the loop above, which would pass without checking anything if neither channel were
  // listed.
  EXPECT_EQ(configured, 2);
  // Comes after the reply check, since another message to c9 could be counted there as a second
  // reply.
  auto tested = daemon.call("POST", "/api/channels/discord/test", R"({"channel_id":"c9"})");
  EXPECT_EQ(json::parse(tested.body),
            (json{{"status", "ok"}, {"message", "Test message sent to Discord channel c9."}}));

  EXPECT_EQ(daemon.stop(), 0);
  // The callback may store the code slightly after the daemon has exited, so this allows up to 100
  // × 50 ms, or 5 seconds.
  for (int i = 0; i < 100 && gateway_close == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // 1000 is the WebSocket code for a normal closure; a connection that merely dropped would not
  // give it.
  EXPECT_EQ(gateway_close.load(), 1000);
  // Read after the stop, so the token search also covers what was logged during shutdown.
  const std::string log = daemon.log_text();
  EXPECT_NE(log.find("discord channel bridge started"), std::string::npos) << log;
  EXPECT_NE(log.find("slack channel bridge started"), std::string::npos) << log;
  for (std::string_view token : {"dc-e2e-token", "xapp-e2e", "xoxb-e2e"}) {
    EXPECT_EQ(log.find(token), std::string::npos) << token;
  }
}

}  // namespace
}  // namespace velmiros
