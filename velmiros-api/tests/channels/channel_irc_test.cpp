// IRC and Twitch on the daemon's path: a configured `channels.irc` or `channels.twitch` section
// starts its adapter with the API, a message written in a channel of a real ngircd reaches the
// agent and its reply comes back into the channel. The test's own client talks to the server
// over the adapters' link. A configured `channels.xmpp` section is recognised and refused at
// start, with the reason in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "booted_api.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/irc/irc_link.hpp"
#include "velmiros/test_support/ngircd_server.hpp"
#include "velmiros/types/config/irc.hpp"
#include "velmiros/types/config/twitch.hpp"
#include "velmiros/types/config/users.hpp"
#include "velmiros/types/config/xmpp.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;

class ChannelIrcTest : public testing::BootedApiTest {
 protected:
  static constexpr const char* kVariables[] = {
      "VELMIROS_TEST_TWITCH", "VELMIROS_TEST_XMPP", "VELMIROS_TWITCH_IRC_HOST",
      "VELMIROS_TWITCH_IRC_PORT", "VELMIROS_TWITCH_IRC_CA_FILE"};
  void SetUp() override {
    for (const char* name : kVariables) base::process_env().remove(name);
  }
  void TearDown() override {
    if (state_ && state_->channels) state_->channels->stop();
    for (const char* name : kVariables) base::process_env().remove(name);
    testing::BootedApiTest::TearDown();
  }
};

// Reads until a line containing `part`, answering PINGs; nothing after 20 s.
std::optional<std::string> wait_for(channels::IrcLink& link, std::string_view part) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = link.read_line(50ms);
    if (!line) return std::nullopt;
    if (!*line) continue;
    if ((*line)->starts_with("PING ")) {
      EXPECT_TRUE(link.write("PONG " + (*line)->substr(5) + "\r\n", 5s));
    }
    if ((*line)->find(part) != std::string::npos) return **line;
  }
  return std::nullopt;
}

TEST_F(ChannelIrcTest, AChannelMessageReachesTheAgentAndTheReplyComesBackIntoTheChannel) {
  if (!test_support::NgircdServer::available()) {
    GTEST_SKIP() << "ngircd is not installed (scripts/setup installs it)";
  }
  test_support::NgircdServer server;
  channels::IrcLink alice;
  ASSERT_TRUE(alice.connect("127.0.0.1", server.port(), channels::LinkSecurity::Plain, 5s));
  ASSERT_TRUE(alice.write("NICK alice\r\nUSER alice 0 * :peer\r\nJOIN #general\r\n", 5s));
  ASSERT_TRUE(wait_for(alice, " JOIN "));

  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::IrcConfig section;
    section.server = "127.0.0.1";
    section.port = server.port();
    section.nick = "velbot";
    section.channels.items = {"#general"};
    section.default_agent = "scribe";
    config.channels.irc = section;
  });
  ASSERT_TRUE(wait_for(alice, ":velbot!"));  // the adapter's JOIN
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"irc"}));

  ASSERT_TRUE(alice.write("PRIVMSG #general :velbot: hi agent\r\n", 5s));
  EXPECT_EQ(wait_for(alice, "PRIVMSG"),
            ":velbot!~velbot@127.0.0.1 PRIVMSG #general :hello from the agent");
  ASSERT_FALSE(provider_.requests().empty());
  EXPECT_NE(provider_.requests().back().body.find("hi agent"), std::string::npos);
}

// An agent that may run commands, with a conversation of its owner's already in its session,
// behind an IRC channel; `alice` is a stranger, or bound to the registered owner by her bare
// nick or by her full address.
class ChannelIrcStrangerTest : public ChannelIrcTest {
 protected:
  static constexpr std::string_view kOwnerLine = "the owner's plan: tulip-omega-7";
  static constexpr std::string_view kAliceAddress = "alice!~alice@127.0.0.1";
  enum class Alice { Stranger, Bound, BoundByAddress };

  void start(test_support::NgircdServer& server, Alice alice) {
    boot_kernel([&](types::KernelConfig& config) {
      types::IrcConfig section;
      section.server = "127.0.0.1";
      section.port = server.port();
      section.nick = "velbot";
      section.channels.items = {"#general"};
      section.default_agent = "operator";
      config.channels.irc = section;
      if (alice != Alice::Stranger) {
        types::UserConfig owner;
        owner.name = "alice";
        owner.role = "owner";
        owner.channel_bindings = {
            {"irc", alice == Alice::Bound ? "alice" : std::string(kAliceAddress)}};
        config.users = {owner};
      }
    });
    operator_ = spawn("operator", [](types::AgentManifest& manifest) {
      manifest.capabilities.tools = {"*"};
      manifest.capabilities.shell = {"*"};
    });
    ASSERT_FALSE(operator_.empty());
    serve();  // the bridge starts with the API, the agent already there
    provider_.enqueue(test_support::ScriptedReply::of_text("noted"));
    ASSERT_TRUE(kernel_->send_message(*base::parse_uuid(operator_), std::string(kOwnerLine)));
    ASSERT_TRUE(turn_settled(operator_, 1));
  }

  // `nick` (with the user name `user`, the nick's own unless given) joins and sends the bot a
  // private `RUN: id`, which the model answers with a call of shell_exec and then with "ok";
  // the bot's reply to `nick`.
  std::optional<std::string> run_id_as(test_support::NgircdServer& server, const std::string& nick,
                                       channels::IrcLink& link, std::string user = {}) {
    if (user.empty()) user = nick;
    EXPECT_TRUE(link.connect("127.0.0.1", server.port(), channels::LinkSecurity::Plain, 5s));
    EXPECT_TRUE(link.write("NICK " + nick + "\r\nUSER " + user + " 0 * :peer\r\n", 5s));
    EXPECT_TRUE(wait_for(link, " 001 "));
    provider_.enqueue(test_support::ScriptedReply::of_tool_calls(
        {test_support::ScriptedToolCall{"c1", "shell_exec", {{"command", "id"}}}}));
    provider_.enqueue(test_support::ScriptedReply::of_text("ok"));
    EXPECT_TRUE(link.write("PRIVMSG velbot :RUN: id\r\n", 5s));
    return wait_for(link, "PRIVMSG " + nick);
  }

  std::string operator_;
};

TEST_F(ChannelIrcStrangerTest, AStrangersRunRunsNothingAndTheirTurnHoldsNoneOfTheOwnersMessages) {
  if (!test_support::NgircdServer::available()) {
    GTEST_SKIP() << "ngircd is not installed (scripts/setup installs it)";
  }
  test_support::NgircdServer server;
  start(server, Alice::Stranger);
  channels::IrcLink mallory;
  EXPECT_EQ(run_id_as(server, "mallory", mallory), ":velbot!~velbot@127.0.0.1 PRIVMSG mallory :ok");
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const auto body = nlohmann::json::parse(requests[i].body);
    EXPECT_EQ(body.dump().find("tulip-omega-7"), std::string::npos) << i;
    for (const auto& tool : body.value("tools", nlohmann::json::array())) {
      EXPECT_NE(tool["function"]["name"], "shell_exec") << i;
    }
  }
  // The call the model made anyway was refused, and nothing ran.
  EXPECT_NE(requests[2].body.find("Tool not available to this sender: shell_exec"),
            std::string::npos);
  EXPECT_EQ(requests[2].body.find("uid="), std::string::npos);
  // The owner's session holds the owner's turn alone.
  auto session = stored_session(operator_);
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session[0], "User: " + std::string(kOwnerLine));
}

TEST_F(ChannelIrcStrangerTest, TheSenderTheOperatorAllowedRunsTheCommandInTheOwnersSession) {
  if (!test_support::NgircdServer::available()) {
    GTEST_SKIP() << "ngircd is not installed (scripts/setup installs it)";
  }
  test_support::NgircdServer server;
  base::LogCapture logs;
  start(server, Alice::Bound);
  // This server vouches for no accounts: the bare nick is all the binding holds, and the
  // operator is told so at start.
  EXPECT_TRUE(logs.contains(base::LogLevel::warn,
                            "User 'alice' is bound to the bare IRC nick 'alice': any client can "
                            "take that nick while it is free and act as this user, unless the "
                            "server vouches for accounts; bind the full nick!user@host instead"));
  channels::IrcLink alice;
  EXPECT_EQ(run_id_as(server, "alice", alice), ":velbot!~velbot@127.0.0.1 PRIVMSG alice :ok");
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("tulip-omega-7"), std::string::npos);
  EXPECT_NE(requests[1].body.find("\"shell_exec\""), std::string::npos);
  EXPECT_NE(requests[2].body.find("uid="), std::string::npos);
  auto session = stored_session(operator_);
  EXPECT_TRUE(std::ranges::any_of(
      session, [](const std::string& line) { return line.find("RUN: id") != std::string::npos; }));
}

TEST_F(ChannelIrcStrangerTest, AClientTakingTheNickOfAnOwnerBoundByAddressGetsNoneOfHerRights) {
  if (!test_support::NgircdServer::available()) {
    GTEST_SKIP() << "ngircd is not installed (scripts/setup installs it)";
  }
  test_support::NgircdServer server;
  base::LogCapture logs;
  start(server, Alice::BoundByAddress);
  EXPECT_FALSE(logs.contains(base::LogLevel::warn, "is bound to the bare IRC nick"));
  {
    // While the owner is away another client takes her nick, under a user name of its own: it
    // is nobody the operator registered, and no turn runs.
    channels::IrcLink mallory;
    EXPECT_EQ(run_id_as(server, "alice", mallory, "mallory"),
              ":velbot!~velbot@127.0.0.1 PRIVMSG alice :Access denied: Unrecognized user. "
              "Contact an admin to get access.");
    ASSERT_TRUE(mallory.write("QUIT\r\n", 5s));
    EXPECT_TRUE(wait_for(mallory, "ERROR"));
  }
  EXPECT_EQ(provider_.requests().size(), 1u);
  // The owner herself, from the bound address, runs the command in her session.
  channels::IrcLink alice;
  EXPECT_EQ(run_id_as(server, "alice", alice), ":velbot!~velbot@127.0.0.1 PRIVMSG alice :ok");
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("tulip-omega-7"), std::string::npos);
  EXPECT_NE(requests[2].body.find("uid="), std::string::npos);
}

TEST_F(ChannelIrcTest, ATwitchChatMessageReachesTheAgentOverTls) {
  if (!test_support::NgircdServer::available()) {
    GTEST_SKIP() << "ngircd is not installed (scripts/setup installs it)";
  }
  // The server takes the token as its password, as the chat server does.
  test_support::NgircdServer server("oauth:tok", test_support::NgircdServer::Tls::On);
  ASSERT_NE(server.tls_port(), 0) << "no certificate: is openssl installed?";
  channels::IrcLink viewer;
  ASSERT_TRUE(viewer.connect("127.0.0.1", server.port(), channels::LinkSecurity::Plain, 5s));
  ASSERT_TRUE(
      viewer.write("PASS oauth:tok\r\nNICK viewer\r\nUSER viewer 0 * :peer\r\nJOIN #chan\r\n", 5s));
  ASSERT_TRUE(wait_for(viewer, " JOIN "));

  base::process_env().set("VELMIROS_TEST_TWITCH", "tok");
  base::process_env().set("VELMIROS_TWITCH_IRC_HOST", "localhost");
  base::process_env().set("VELMIROS_TWITCH_IRC_PORT", std::to_string(server.tls_port()));
  base::process_env().set("VELMIROS_TWITCH_IRC_CA_FILE", server.ca_file());
  base::process_env().set("VELMIROS_TWITCH_IRC_USER_LINE", "1");  // ngircd wants it
  provider_.enqueue(test_support::ScriptedReply::of_text("hello chat"));
  boot([&](types::KernelConfig& config) {
    types::TwitchConfig section;
    section.oauth_token_env = "VELMIROS_TEST_TWITCH";
    section.nick = "velbot";
    section.channels.items = {"chan"};
    section.default_agent = "scribe";
    config.channels.twitch = section;
  });
  ASSERT_TRUE(wait_for(viewer, ":velbot!"));
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"twitch"}));
  ASSERT_TRUE(viewer.write("PRIVMSG #chan :@velbot hi agent\r\n", 5s));
  // The reply goes out over a short connection of its own under the bot's nick, which this
  // server refuses while the receiving connection holds it (the chat server does not); the
  // adapter's tests follow a reply to its own connection.
  ASSERT_TRUE(provider_.wait_for_requests(1, 10s));
  EXPECT_NE(provider_.requests()[0].body.find("hi agent"), std::string::npos);
  for (const auto& request : provider_.requests()) {
    EXPECT_EQ(request.body.find("oauth:tok"), std::string::npos);
  }
}

TEST_F(ChannelIrcTest, AnXmppSectionIsRecognisedAndRefusedAtStartWithItsReason) {
  base::process_env().set("VELMIROS_TEST_XMPP", "xmpp-secret");
  base::LogCapture logs;
  boot([&](types::KernelConfig& config) {
    types::XmppConfig section;
    section.jid = "bot@example.org";
    section.server = "example.org";
    section.password_env = "VELMIROS_TEST_XMPP";
    config.channels.xmpp = section;
  });
  // The bridge starts beside the server; its refusal arrives shortly after the boot.
  constexpr std::string_view kRefusal =
      "XMPP adapter for bot@example.org@example.org:5222 cannot start: ";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!logs.contains(base::LogLevel::warn, kRefusal) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, kRefusal));
  EXPECT_TRUE(state_->channels == nullptr || state_->channels->running().empty());
  EXPECT_FALSE(logs.contains(base::LogLevel::warn, "configured but no adapter for this platform"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("xmpp-secret"), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace velmiros::api
