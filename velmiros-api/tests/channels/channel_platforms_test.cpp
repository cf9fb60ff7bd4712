// Discord and Slack on the daemon's path: configured sections start their adapters with the API,
// a chat message reaches the agent over each platform's socket and the reply goes back in the
// platform's markup; and the channel credential test route.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "booted_api.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"

namespace velmiros::api {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketServer;

// Holds a socket connection open until the client or the server ends it.
void hold_open(FakeWebSocketServer::Connection& connection) {
  // Whatever the client sends is read and dropped. The loop ends at the first read that yields no
  // text, with 30 seconds given to each read.
  while (connection.read_text(std::chrono::seconds(30))) {
  }
}

// One platform's REST side: every request recorded, answers by path suffix.
struct FakePlatform {
  // Guards answers and requests, which the server's handler and the test's own thread both use.
  // Code that reads requests directly has to take it too.
  std::mutex mutex;
  // When several suffixes match one target, the last in key order wins, not the longest. With
  // "/c9/messages" and "/messages" both set, a target ending in "/c9/messages" gets the answer of
  // "/messages", because "/c" sorts before "/m".
  std::map<std::string, std::pair<int, std::string>> answers;  // target suffix -> answer
  std::vector<FakeHttpServer::Request> requests;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  FakeHttpServer server{[this](const FakeHttpServer::Request& request, auto& connection) {
    // A target without a matching suffix gets a 404 with an empty object, but it is still
    // recorded.
    std::pair<int, std::string> answer{404, "{}"};
    {
      std::lock_guard lock(mutex);
      // The request is stored before it is answered, so once a caller has its response the request
      // can already be found here.
      requests.push_back(request);
      for (const auto& [suffix, given] : answers) {
        if (request.target.ends_with(suffix)) answer = given;
      }
    }
    // The answer was copied under the lock and is sent outside it, so a slow client does not hold
    // up a test that reads the requests.
    connection.respond(answer.first, "", answer.second);
  }};
  // A second call with the same suffix replaces the earlier answer, which lets a test turn a
  // success into a failure halfway through.
  void answer(std::string suffix, int status, std::string body) {
    std::lock_guard lock(mutex);
    answers[std::move(suffix)] = {status, std::move(body)};
  }
  // The bodies of the requests whose target ends with `suffix`, once there are `count`.
  std::vector<json> wait_bodies(std::string_view suffix, std::size_t count) {
    // After 30 seconds the bodies found so far are returned, perhaps fewer than asked for. Callers
    // therefore check the size before they index.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      std::vector<json> bodies;
      {
        // The lock is released before the sleep below, otherwise the handler could not add the
        // request this loop waits for.
        std::lock_guard lock(mutex);
        for (const auto& request : requests) {
          // An empty or non-JSON body makes the parse throw, so the suffix should match only
          // requests that carry JSON.
          if (request.target.ends_with(suffix)) bodies.push_back(json::parse(request.body));
        }
      }
      if (bodies.size() >= count || std::chrono::steady_clock::now() > deadline) return bodies;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

class ChannelPlatformsTest : public testing::BootedApiTest {
 protected:
  // Besides the tests' own names this lists the platforms' usual token variables. One of those set
  // in the developer's shell would otherwise break the checks that expect a missing token. A
  // variable outside this list has to be removed by the test that sets it.
  static constexpr const char* kVariables[] = {
      "VELMIROS_TEST_DC_TOKEN",   "VELMIROS_TEST_SLACK_APP", "VELMIROS_TEST_SLACK_BOT",
      "VELMIROS_DISCORD_API_URL", "VELMIROS_SLACK_API_URL",  "DISCORD_BOT_TOKEN",
      "SLACK_APP_TOKEN",          "SLACK_BOT_TOKEN",         "TELEGRAM_BOT_TOKEN"};
  void SetUp() override {
    for (const char* name : kVariables) base::process_env().remove(name);
  }
  // The bridge stops first, while the daemon it works with still exists, and state_ is checked
  // because some tests boot the kernel without the API.
  void TearDown() override {
    if (state_ && state_->channels) state_->channels->stop();
    for (const char* name : kVariables) base::process_env().remove(name);
    testing::BootedApiTest::TearDown();
  }
};

TEST_F(ChannelPlatformsTest, DiscordAndSlackMessagesReachTheAgentAndRepliesGoBack) {
  // Each of the two chat messages uses up one scripted reply. Both replies have the same text
  // because either platform's message may reach the agent first.
  provider_.enqueue(test_support::ScriptedReply::of_text("**hi** there"));
  provider_.enqueue(test_support::ScriptedReply::of_text("**hi** there"));

  // Plays the gateway's opening in its fixed order: hello, the client's IDENTIFY, READY, then one
  // message. The heartbeat interval of 45 seconds is longer than the exchange should take. A
  // client that sends no IDENTIFY gets nothing more.
  FakeWebSocketServer gateway([](FakeWebSocketServer::Connection& connection) {
    connection.send_text(R"({"op":10,"d":{"heartbeat_interval":45000}})");
    if (!connection.read_text()) return;  // IDENTIFY
    connection.send_text(
        json{{"op", 0},
             {"t", "READY"},
             {"s", 1},
             {"d", {{"user", {{"id", "B"}, {"username", "velbot"}}}, {"session_id", "S"}}}}
            .dump());
    // The author's id 42 differs from the bot's id B given in READY, so this is not the bot's own
    // message. It has no guild_id, which marks a direct message, and its text does not mention the
    // bot.
    connection.send_text(
        json{{"op", 0},
             {"t", "MESSAGE_CREATE"},
             {"s", 2},
             {"d",
              {{"id", "m1"},
               {"channel_id", "c9"},
               {"content", "hello"},
               {"author", {{"id", "42"}, {"username", "zed"}, {"discriminator", "0"}}}}}}
            .dump());
    hold_open(connection);
  });
  FakePlatform discord;
  // The adapter learns the socket's address from this REST answer, so only the REST address needs
  // to be configured.
  discord.answer("/gateway/bot", 200, json{{"url", gateway.url("")}}.dump());
  discord.answer("/messages", 200, "{}");

  FakeWebSocketServer socket([](FakeWebSocketServer::Connection& connection) {
    connection.send_text(R"({"type":"hello"})");
    // The mention <@UB> matches the user_id that the fake returns for auth.test, so the text is
    // addressed to the bot.
    connection.send_text(json{{"type", "events_api"},
                              {"envelope_id", "E1"},
                              {"payload",
                               {{"event",
                                 {{"type", "app_mention"},
                                  {"user", "U1"},
                                  {"channel", "C1"},
                                  {"text", "<@UB> hello"},
                                  {"ts", "1700000000.000100"}}}}}}
                             .dump());
    hold_open(connection);
  });
  FakePlatform slack;
  slack.answer("/auth.test", 200, R"({"ok":true,"user_id":"UB"})");
  slack.answer("/apps.connections.open", 200, json{{"ok", true}, {"url", socket.url("/")}}.dump());
  slack.answer("/chat.postMessage", 200, R"({"ok":true})");

  // The daemon's settings point the adapters at the local platforms.
  base::process_env().set("VELMIROS_DISCORD_API_URL", discord.server.url("/api/v10"));
  // The addresses and tokens are set before boot, because the adapters start together with the
  // API.
  base::process_env().set("VELMIROS_SLACK_API_URL", slack.server.url("/api"));
  base::process_env().set("VELMIROS_TEST_DC_TOKEN", "dc-token");
  base::process_env().set("VELMIROS_TEST_SLACK_APP", "app-token");
  base::process_env().set("VELMIROS_TEST_SLACK_BOT", "bot-token");
  boot([](types::KernelConfig& config) {
    types::DiscordConfig discord_section;
    discord_section.bot_token_env = "VELMIROS_TEST_DC_TOKEN";
    discord_section.default_agent = "scribe";
    config.channels.discord = discord_section;
    types::SlackConfig slack_section;
    slack_section.app_token_env = "VELMIROS_TEST_SLACK_APP";
    slack_section.bot_token_env = "VELMIROS_TEST_SLACK_BOT";
    slack_section.default_agent = "scribe";
    config.channels.slack = slack_section;
  });

  // The c9 in the path is the channel_id of the incoming message, so this also checks that the
  // reply goes back to where the message came from.
  auto discord_replies = discord.wait_bodies("/channels/c9/messages", 1);
  ASSERT_EQ(discord_replies.size(), 1u);
  EXPECT_EQ(discord_replies[0], (json{{"content", "**hi** there"}}));
  auto slack_replies = slack.wait_bodies("/chat.postMessage", 1);
  ASSERT_EQ(slack_replies.size(), 1u);
  EXPECT_EQ(slack_replies[0]["channel"], "C1");
  // The agent's "**hi** there" reaches Discord unchanged, while Slack, which marks bold with
  // single asterisks, gets "*hi* there".
  EXPECT_EQ(slack_replies[0]["text"], "*hi* there");

  auto running = state_->channels->running();
  // Sorted so that the comparison does not depend on the order in which the adapters came up.
  std::ranges::sort(running);
  EXPECT_EQ(running, (std::vector<std::string>{"discord", "slack"}));
  // The agent saw the chat text, never a token.
  for (const auto& request : provider_.requests()) {
    for (std::string_view token : {"dc-token", "app-token", "bot-token"}) {
      EXPECT_EQ(request.body.find(token), std::string::npos);
    }
  }
  {
    // The adapter is still running and may add requests, so the log is read under its lock.
    std::lock_guard lock(discord.mutex);
    EXPECT_EQ(discord.requests.at(0).header("Authorization"), "Bot dc-token");
  }

  // A cron delivery or the channel tool reaches Discord through the running adapter.
  auto sent = kernel_->agents()
                  .handle_for(*base::parse_uuid(agent_))
                  ->channel_send("discord", "c9", "scheduled", std::nullopt);
  ASSERT_TRUE(sent) << sent.error().text();
  // The earlier reply is still in the log and counts as the first body, so the scheduled text is
  // the second and last one.
  EXPECT_EQ(discord.wait_bodies("/channels/c9/messages", 2).back()["content"], "scheduled");
}

TEST_F(ChannelPlatformsTest, SlackNeedsBothTokensAndAsksForTheBotTokenOnlyAfterTheAppToken) {
  boot_kernel();
  ChannelBridgeSettings settings;
  // A default section already names SLACK_APP_TOKEN and SLACK_BOT_TOKEN as its variables, as the
  // warnings below show.
  settings.channels.slack = types::SlackConfig{};
  {
    // The inner scope gives the first start its own capture, so its warnings are kept apart from
    // those of the second start.
    base::LogCapture logs;
    EXPECT_FALSE(start_channel_bridge(kernel_, settings).bridge);
    EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Slack (app) token env var 'SLACK_APP_TOKEN'"));
    EXPECT_FALSE(logs.contains(base::LogLevel::warn, "Slack (bot)"));
  }
  // With the app token present the lookup goes on to the bot token. That one is still missing, so
  // there is again no bridge.
  base::process_env().set("SLACK_APP_TOKEN", "xapp-1");
  base::LogCapture logs;
  EXPECT_FALSE(start_channel_bridge(kernel_, settings).bridge);
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Slack (bot) token env var 'SLACK_BOT_TOKEN'"));
}

// An optional secret goes through the same lookup as a required one (its warning names the
// platform), and a variable that is not set leaves the adapter built all the same.
TEST_F(ChannelPlatformsTest, OptionalSecretsAreLookedUpWithTheirLabelsAndSkipNothing) {
  // The key and the secret are set so that the robot code is the one DingTalk variable left unset.
  // These three names are not in kVariables, so the test removes them itself at the end.
  base::process_env().set("VELMIROS_TEST_DT_KEY", "dt-key");
  base::process_env().set("VELMIROS_TEST_DT_SECRET", "dt-secret");
  base::process_env().set("VELMIROS_DINGTALK_STREAM_API_URL", "http://127.0.0.1:1");
  boot_kernel();
  // The adapter's name serves three times: in the trace, as the one name expected among the built
  // adapters, and as the key under which the kernel's registry entry is removed.
  struct Case {
    std::string adapter;
    std::function<void(types::ChannelsConfig&)> configure;
    std::vector<std::string> warnings;
  };
  // The addresses point at port 1 of the local machine, where no server is expected, so the cases
  // need no fakes. Whether an adapter then starts or fails to start does not matter to the checks.
  const std::vector<Case> cases = {
      {"irc",
       [](types::ChannelsConfig& c) {
         types::IrcConfig section;
         section.server = "127.0.0.1";
         section.port = 1;
         section.password_env = "VELMIROS_TEST_UNSET_IRC";
         c.irc = section;
       },
       {"IRC token env var 'VELMIROS_TEST_UNSET_IRC' not set"}},
      {"mqtt",
       [](types::ChannelsConfig& c) {
         types::MqttConfig section;
         section.broker_url = "mqtt://127.0.0.1:1";
         section.username_env = "VELMIROS_TEST_UNSET_MQTT_USER";
         section.password_env = "VELMIROS_TEST_UNSET_MQTT_PASS";
         c.mqtt = section;
       },
       {"MQTT (username) token env var 'VELMIROS_TEST_UNSET_MQTT_USER' not set",
        "MQTT (password) token env var 'VELMIROS_TEST_UNSET_MQTT_PASS' not set"}},
      {"ntfy",
       [](types::ChannelsConfig& c) {
         types::NtfyConfig section;
         section.server_url = "http://127.0.0.1:1";
         section.topic = "velmir";
         section.token_env = "VELMIROS_TEST_UNSET_NTFY";
         c.ntfy = section;
       },
       {"ntfy token env var 'VELMIROS_TEST_UNSET_NTFY' not set"}},
      {"dingtalk_stream",
       [](types::ChannelsConfig& c) {
         types::DingTalkStreamConfig section;
         section.app_key_env = "VELMIROS_TEST_DT_KEY";
         section.app_secret_env = "VELMIROS_TEST_DT_SECRET";
         section.robot_code_env = "VELMIROS_TEST_UNSET_DT_ROBOT";
         c.dingtalk_stream = section;
       },
       {"DingTalk Stream (robot_code) token env var 'VELMIROS_TEST_UNSET_DT_ROBOT' not set"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.adapter);
    // Fresh settings for each case hold a single section, so exactly one adapter may be built.
    ChannelBridgeSettings settings;
    test.configure(settings.channels);
    base::LogCapture logs;
    auto start = start_channel_bridge(kernel_, settings);
    for (const auto& warning : test.warnings) {
      EXPECT_TRUE(logs.contains(base::LogLevel::warn, warning)) << warning;
    }
    // An adapter that was built is listed either as started or as failed, so both lists are
    // joined. A section skipped for its unset variable would leave the joined list empty and fail
    // the comparison.
    std::vector<std::string> built = start.started;
    for (const auto& [name, error] : start.failed) built.push_back(name);
    EXPECT_EQ(built, std::vector<std::string>{test.adapter});
    // The bridge can be null, as when nothing started. If there is one, it stops before its
    // adapters do, and the registry entry is then removed so that the next case begins without it.
    if (start.bridge) {
      start.bridge->stop();
      for (const auto& adapter : start.bridge->adapters()) (void)adapter->stop();
    }
    kernel_->channel_adapters().remove(test.adapter);
  }
  base::process_env().remove("VELMIROS_TEST_DT_KEY");
  base::process_env().remove("VELMIROS_TEST_DT_SECRET");
  base::process_env().remove("VELMIROS_DINGTALK_STREAM_API_URL");
}

TEST_F(ChannelPlatformsTest, CredentialTestRouteChecksVariablesAndSendsTestMessages) {
  FakePlatform discord;
  FakePlatform slack;
  FakePlatform telegram;
  telegram.answer("/getMe", 200, R"({"ok":true,"result":{"username":"VelBot"}})");
  telegram.answer("/sendMessage", 200, R"({"ok":true})");
  boot();
  // Replaces the service made at boot with one whose Discord and Slack addresses are the fakes.
  // Telegram has no address here, since its address comes from config.toml further down.
  state_->channels = std::make_shared<ChannelBridgeService>(
      kernel_, ChannelEndpoints{.discord_api = discord.server.url("/api/v10"),
                                .slack_api = slack.server.url("/api")});
  // Folds a response into its HTTP status and one "status: message" string, so an unknown channel
  // becomes {404, "error: Unknown channel"}. The size check makes sure the reply has no fields
  // besides these two.
  auto test = [&](const std::string& name, std::string body = {}) {
    auto reply = call("POST", "/api/channels/" + name + "/test", std::move(body),
                      {"Content-Type: application/json"});
    json parsed = json::parse(reply.body);
    EXPECT_EQ(parsed.size(), 2u);
    return std::pair{reply.status, parsed["status"].get<std::string>() + ": " +
                                       parsed["message"].get<std::string>()};
  };
  using Outcome = std::pair<long, std::string>;
  // Channel names are case-sensitive: "Telegram" is unknown, while "telegram" is accepted below.
  EXPECT_EQ(test("Telegram"), (Outcome{404, "error: Unknown channel"}));
  EXPECT_EQ(test("slack"),
            (Outcome{200, "error: Missing required env vars: SLACK_APP_TOKEN, SLACK_BOT_TOKEN"}));
  EXPECT_EQ(test("signal"), (Outcome{200,
                                     "ok: All required credentials for Signal are set. Provide "
                                     "channel_id or chat_id to send a test message."}));

  // A value that is not UTF-8 is no credential.
  base::process_env().set("SLACK_APP_TOKEN", "xapp-1");
  base::process_env().set("SLACK_BOT_TOKEN", "xoxb-\xff");
  EXPECT_EQ(test("slack", R"({"chat_id":"123"})"),
            (Outcome{200, "error: Missing required env vars: SLACK_BOT_TOKEN"}));
  base::process_env().set("SLACK_BOT_TOKEN", "xoxb-1");
  base::process_env().set("DISCORD_BOT_TOKEN", "dc-secret");
  slack.answer("/chat.postMessage", 200, R"({"ok":false,"error":"channel_not_found"})");
  EXPECT_EQ(test("slack", R"({"chat_id":"123"})"),
            (Outcome{200, "ok: Test message sent to Slack channel 123."}));
  EXPECT_EQ(test("slack", R"({"channel_id":42,"chat_id":"123"})").second.substr(0, 3), "ok:");
  // A body that is not JSON is treated like one without a target: the credentials are checked and
  // no message is sent.
  EXPECT_EQ(test("slack", "not json").second,
            "ok: All required credentials for Slack are set. Provide channel_id or chat_id to "
            "send a test message.");
  {
    auto bodies = slack.wait_bodies("/chat.postMessage", 1);
    // Exactly one body is expected although the route was called with a target more than once. The
    // call with a numeric channel_id posted nothing, and neither did the one whose token was not
    // UTF-8.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0],
              (json{{"channel", "123"},
                    {"text", "VelmirOS test message \u2014 your channel is connected!"}}));
    // Taken only after wait_bodies has returned, because that function locks the same mutex and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(slack.mutex);
    EXPECT_EQ(slack.requests.at(0).header("Authorization"), "Bearer xoxb-1");
  }

  // The target is one path segment of the Discord address.
  discord.answer("/messages", 200, "{}");
  // The slash and the question mark must be escaped, giving c%2F9%3Fx. Left as they are, the slash
  // would start a new path segment and the question mark a query.
  EXPECT_EQ(test("discord", R"({"channel_id":"c/9?x"})"),
            (Outcome{200, "ok: Test message sent to Discord channel c/9?x."}));
  {
    std::lock_guard lock(discord.mutex);
    EXPECT_EQ(discord.requests.at(0).target, "/api/v10/channels/c%2F9%3Fx/messages");
    EXPECT_EQ(discord.requests.at(0).header("Authorization"), "Bot dc-secret");
  }
  // Replaces the earlier success. The platform's response body is expected to appear unchanged at
  // the end of the error.
  discord.answer("/messages", 403, R"({"message":"Missing Access"})");
  EXPECT_EQ(test("discord", R"({"channel_id":"c9"})").second,
            "error: Credentials valid but failed to send test message: Discord API error: "
            R"({"message":"Missing Access"})");
  EXPECT_EQ(test("irc", R"({"chat_id":"#room"})").second,
            "error: Credentials valid but failed to send test message: Live test messaging not "
            "supported for irc. Credentials are valid.");

  // Telegram: the section of config.toml and the token of secrets.env, read when asked.
  base::process_env().set("TELEGRAM_BOT_TOKEN", "1:TG");
  // The token in the environment is not enough: without a telegram section in config.toml the
  // channel counts as not configured.
  EXPECT_EQ(test("telegram").second,
            "error: Telegram is not configured. Save your bot token first.");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next call reads it. The address ends in a slash, yet the target checked below has
  // no doubled one.
  std::ofstream(home_.path() / "config.toml")
      << "[channels.telegram]\nbot_token_env = \"TELEGRAM_BOT_TOKEN\"\napi_url = \""
      << telegram.server.url("/") << "\"\n";
  // This token differs from the one in the environment, so the request path checked below shows
  // that the file's value is the one used.
  std::ofstream(home_.path() / "secrets.env") << "TELEGRAM_BOT_TOKEN=\"2:FILE\"\n";
  EXPECT_EQ(test("telegram").second,
            "ok: Bot token valid \u2014 connected as @VelBot. Enter your chat_id above to send a "
            "test message.");
  EXPECT_EQ(test("telegram", R"({"chat_id":"77"})").second,
            "ok: Test message sent to Telegram channel 77.");
  // The platform's error text repeats the token, and the route has to replace it with asterisks
  // before passing the text on.
  telegram.answer("/getMe", 401, R"({"ok":false,"description":"Unauthorized 2:FILE"})");
  EXPECT_EQ(test("telegram").second,
            "error: Telegram rejected the bot token: Unauthorized ***. Get a valid token from "
            "@BotFather.");
  {
    std::lock_guard lock(telegram.mutex);
    // The calls made before config.toml existed sent nothing to Telegram, so the first request is
    // the getMe of the call without a target. The second is the sendMessage for chat 77, with no
    // getMe before it.
    EXPECT_EQ(telegram.requests.at(0).target, "/bot2:FILE/getMe");
    EXPECT_EQ(json::parse(telegram.requests.at(1).body)["chat_id"], "77");
  }
  std::ofstream(home_.path() / "config.toml")
      << "[channels.telegram]\nbot_token_env = \"TELEGRAM_BOT_TOKEN\"\napi_url = "
         "\"http://127.0.0.1:1\"\n";
  // Only the beginning is compared, since the rest describes the connection error and may vary.
  EXPECT_TRUE(test("telegram").second.starts_with("error: Could not reach Telegram API: "));
}

}  // namespace
}  // namespace velmiros::api
