// The Twitch adapter: its login and join lines, the chat-line parser and the message rules as
// tables, and the adapter against a real ngircd over TLS, with a viewer played by the test.
#include <gtest/gtest.h>

#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/irc/irc_link.hpp"
#include "velmiros/channels/twitch/twitch_adapter.hpp"
#include "velmiros/test_support/ngircd_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::NgircdServer;

TEST(TwitchLines, TheTokenGetsOneOauthPrefixAndEveryChannelOneNumberSign) {
  EXPECT_EQ(twitch_pass_line("oauth:abc"), "PASS oauth:abc\r\n");
  EXPECT_EQ(twitch_pass_line("abc"), "PASS oauth:abc\r\n");
  EXPECT_EQ(twitch_pass_line("OAuth:abc"), "PASS oauth:OAuth:abc\r\n");
  EXPECT_EQ(twitch_join_lines({"##chan", "#chan", "chan"}),
            (std::vector<std::string>{"JOIN #chan\r\n", "JOIN #chan\r\n", "JOIN #chan\r\n"}));
}

std::string describe(std::string_view line, std::string_view own_nick = "velbot") {
  auto parsed = parse_privmsg(line);
  if (!parsed) return "none";
  auto message = twitch_message(*parsed, own_nick);
  if (!message) return parsed->nick + " " + parsed->channel + " dropped";
  return message->sender.platform_id + "/" + message->sender.display_name + " " +
         content_debug_text(message->content);
}

TEST(TwitchLines, ChatLinesBecomeMessagesAnsweredInTheirChannel) {
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {":Viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #chan :hello: there",
       "#chan/Viewer Text(hello: there)"},
      {":viewer PRIVMSG #chan :!dice 2  6", "#chan/viewer Command { name: dice, args: [2, 6] }"},
      {":viewer PRIVMSG #chan :/!x", "#chan/viewer Command { name: x, args: [] }"},
      {":VelBot!v@h PRIVMSG #chan :my own", "VelBot #chan dropped"},
      {":viewer PRIVMSG #chan :", "viewer #chan dropped"},
      {"PING :tmi.twitch.tv", "none"},
      {"viewer PRIVMSG #chan :no colon", "none"},
      {":tmi.twitch.tv 001 velbot :Welcome", "none"},
      {":viewer PRIVMSG #chan", "none"},
      {"@badges=x :viewer PRIVMSG #chan :tagged", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.line), c.message) << c.line;
  auto message = twitch_message({"Viewer", "#chan", "hi"}, "velbot");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->platform_message_id.size(), 36u);
  EXPECT_TRUE(message->is_group);
  EXPECT_EQ(std::get<std::string>(message->metadata.at(std::string(kMetaSenderUserId))), "viewer");
}

// A viewer's client of the chat server, played by the test.
class Viewer {
 public:
  explicit Viewer(std::uint16_t port) {
    EXPECT_TRUE(link_.connect("127.0.0.1", port, LinkSecurity::Plain, 5s));
    EXPECT_TRUE(link_.write(
        "PASS oauth:tok\r\nNICK viewer\r\nUSER viewer 0 * :viewer\r\nJOIN #chan\r\n", 5s));
    EXPECT_TRUE(wait_for(" JOIN "));
  }
  void write(const std::string& bytes) { EXPECT_TRUE(link_.write(bytes, 5s)); }
  std::optional<std::string> wait_for(std::string_view part) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = link_.read_line(50ms);
      if (!line) return std::nullopt;
      if (!*line) continue;
      if ((*line)->starts_with("PING ")) write("PONG " + (*line)->substr(5) + "\r\n");
      if ((*line)->find(part) != std::string::npos) return **line;
    }
    return std::nullopt;
  }

 private:
  IrcLink link_;
};

TEST(TwitchAdapter, ChatRoundTripsOverTlsThroughARealServerAndStopSaysQuit) {
  if (!NgircdServer::available()) {
    GTEST_SKIP() << "ngircd is not installed (scripts/setup installs it)";
  }
  // The server takes the token as its password, as the chat server does.
  NgircdServer server("oauth:tok", NgircdServer::Tls::On);
  ASSERT_NE(server.tls_port(), 0) << "no certificate: is openssl installed?";
  Viewer viewer(server.port());
  base::LogCapture logs;
  TwitchSettings settings;
  settings.host = "localhost";
  settings.port = server.tls_port();
  settings.tls_ca_file = server.ca_file();
  settings.backoff_unit = 50ms;
  settings.line_interval = 10ms;
  TwitchAdapter adapter(extensions::SecretText("tok"), {"chan"}, "VelBot", settings);
  EXPECT_EQ(adapter.send({"#chan", "", {}}, ChannelContent::text("early")).error().text(),
            "Twitch adapter not started \u2014 call start() first");
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(viewer.wait_for(":VelBot!"));  // its JOIN
  viewer.write("PRIVMSG #chan :!hello there\r\n");
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Command { name: hello, args: [there] }");
  EXPECT_EQ(adapter.send({"#chan\r\nQUIT", "", {}}, ChannelContent::text("x")).error().text(),
            "Twitch channel contains a line break: refused");
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("hi\nall")));
  EXPECT_EQ(viewer.wait_for("PRIVMSG"), ":VelBot!~VelBot@127.0.0.1 PRIVMSG #chan :hi");
  EXPECT_EQ(viewer.wait_for("PRIVMSG"), ":VelBot!~VelBot@127.0.0.1 PRIVMSG #chan :all");
  adapter.stop();
  EXPECT_TRUE(viewer.wait_for("QUIT :\"Shutting down\""));
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Twitch IRC connected and joined channels"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Twitch adapter shutting down"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("oauth:tok"), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace velmiros::channels
