// The Twitch adapter: its login and join lines, the chat-line parser and the message rules as
// tables, the receive loop against a real ngircd over TLS with a viewer played by the test, and
// the replies' own connections against a TLS server that writes down what they sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/irc/irc_link.hpp"
#include "velmiros/channels/twitch/twitch_adapter.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/listening_port.hpp"
#include "velmiros/test_support/ngircd_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::NgircdServer;

TEST(TwitchLines, TheTokenGetsOneOauthPrefixAndEveryChannelOneNumberSign) {
  // The prefix is matched in lower case only: "oauth:abc" stays as it is, while "OAuth:abc" counts
  // as a bare token and gets the prefix in front.
  EXPECT_EQ(twitch_pass_line("oauth:abc"), "PASS oauth:abc\r\n");
  EXPECT_EQ(twitch_pass_line("abc"), "PASS oauth:abc\r\n");
  EXPECT_EQ(twitch_pass_line("OAuth:abc"), "PASS oauth:OAuth:abc\r\n");
  // Leading number signs are all taken off before one is put back, so "##chan" becomes "#chan".
  // Channels that end up the same are not merged: three names give three lines.
  EXPECT_EQ(twitch_join_lines({"##chan", "#chan", "chan"}),
            (std::vector<std::string>{"JOIN #chan\r\n", "JOIN #chan\r\n", "JOIN #chan\r\n"}));
}

// Keeps two refusals apart: "none" means the line was not parsed as a chat line, "dropped" means
// it was parsed but made no message. The default nick is in lower case so that the table's
// "VelBot" shows the bot's own lines being known in any case.
std::string describe(std::string_view line, std::string_view own_nick = "velbot") {
  auto parsed = parse_privmsg(line);
  if (!parsed) return "none";
  auto message = twitch_message(*parsed, own_nick);
  if (!message) return parsed->nick + " " + parsed->channel + " dropped";
  return message->sender.platform_id + "/" + message->sender.display_name + " " +
         content_debug_text(message->content);
}

// The text starts after the first colon behind the channel, so ":hello: there" keeps its second
// colon. Both "!" and "/" open a command, and "/!x" loses the two of them. A prefix without "!" is
// the nick as a whole. A line that starts with "@badges" gives nothing, since the prefix has to
// come first.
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
  // The parsed line holds only nick, channel and text, so the id has to be made up; 36 characters
  // is the length of a UUID in text form.
  EXPECT_EQ(message->platform_message_id.size(), 36u);
  EXPECT_TRUE(message->is_group);
  // The sender's id is the nick in lower case, while the name to display keeps "Viewer" as
  // written.
  EXPECT_EQ(std::get<std::string>(message->metadata.at(std::string(kMetaSenderUserId))), "viewer");
}

// A viewer's client of the chat server, played by the test.
class Viewer {
 public:
  // Returns only when the JOIN has come back, so a viewer made before the adapter starts sees what
  // the adapter does in the channel. The checks are EXPECT because gtest's ASSERT cannot be used
  // in a constructor.
  explicit Viewer(std::uint16_t port) {
    EXPECT_TRUE(link_.connect("127.0.0.1", port, LinkSecurity::Plain, 5s));
    EXPECT_TRUE(link_.write(
        "PASS oauth:tok\r\nNICK viewer\r\nUSER viewer 0 * :viewer\r\nJOIN #chan\r\n", 5s));
    EXPECT_TRUE(wait_for(" JOIN "));
  }
  void write(const std::string& bytes) { EXPECT_TRUE(link_.write(bytes, 5s)); }
  // Reads until a line contains the part, for ten seconds at most. Lines passed on the way are
  // gone, so a test must wait for things in the order in which they happen.
  std::optional<std::string> wait_for(std::string_view part) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = link_.read_line(50ms);
      // No result at all means the link has failed and ends the wait; a result without a line
      // means that none came within the 50ms, and the loop goes on.
      if (!line) return std::nullopt;
      if (!*line) continue;
      // The server drops a client that leaves its PING unanswered. Five characters are cut off, so
      // "PING :srv" is answered with "PONG :srv".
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
  settings.user_line = true;  // ngircd completes a login only with it
  // The token has no prefix here while the server's password has one, so the login works only if
  // the adapter adds it. The channel likewise lacks its number sign.
  TwitchAdapter adapter(extensions::SecretText("tok"), {"chan"}, "VelBot", settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // A channel's messages reach only those who are in it, so the viewer must not write before this.
  ASSERT_TRUE(viewer.wait_for(":VelBot!"));  // its JOIN
  viewer.write("PRIVMSG #chan :!hello there\r\n");
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Command { name: hello, args: [there] }");
  EXPECT_EQ(message->sender.platform_id, "#chan");
  adapter.stop();
  // The adapter sends the text without quotes, as the last test in this file shows; the server
  // adds them when it passes the line on.
  EXPECT_TRUE(viewer.wait_for("QUIT :\"Shutting down\""));
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Twitch IRC connected and joined channels"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Twitch adapter shutting down"));
  // The password must not appear in a record of any level.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("oauth:tok"), std::string::npos) << record.message;
  }
}

// The chat server as a reply connection meets it, played by a small TLS server that writes down
// every byte each connection sent.
class ReplyRecorder {
 public:
  ReplyRecorder() : port_(test_support::free_port()) {
    // The certificate and the script have to be in place before the process is spawned, as it
    // reads both when it starts.
    test_support::make_localhost_certificate(dir_.path());
    test_support::write_file(dir_.path() / "server.py", kScript);
    pid_ = test_support::spawn({"/usr/bin/python3", (dir_.path() / "server.py").string(),
                                std::to_string(port_), (dir_.path() / "cert.pem").string(),
                                (dir_.path() / "key.pem").string(), (dir_.path() / "got").string()},
                               {}, (dir_.path() / "server.log").string());
    test_support::wait_port_listening(port_, 20s);
  }
  ~ReplyRecorder() {
    // Needed because kill treats such values as groups: -1 would signal every process this user
    // may signal, and 0 the test's own group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The process is gone before dir_, which holds its files, is destroyed after this body.
    test_support::wait_exit(pid_, 5s);
  }
  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }
  // What the `n`th connection that sent anything sent, once it has closed.
  std::string connection(int n) const {
    auto file = dir_.path() / ("got." + std::to_string(n));
    // Waits 500 times 10ms, five seconds in all. The script writes to a temporary name and renames
    // it, so a file that exists is complete.
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return base::read_whole_file(file).value_or("<none>");
  }

 private:
  // Serves one connection to its end before accepting the next, so the numbers follow the order of
  // arrival. A connection that sent nothing, or failed in the handshake, takes no number; that is
  // why the first reply is number 0 although the port was probed before it.
  static constexpr const char* kScript = R"(
import os, socket, ssl, sys
port, cert, key, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(4)
n = 0
while True:
    conn, _ = server.accept()
    got = b""
    try:
        conn = context.wrap_socket(conn, server_side=True)
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            got += chunk
    except Exception:
        pass
    finally:
        conn.close()
    if not got:  # the test's own check that the port listens
        continue
    with open(out + ".tmp", "wb") as f:
        f.write(got)
    os.rename(out + ".tmp", out + "." + str(n))
    n += 1
)";
  test_support::TestDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST(TwitchAdapter, EachReplyGoesOutOverAShortConnectionOfItsOwn) {
  ReplyRecorder server;
  TwitchSettings settings;
  settings.host = "localhost";
  settings.port = server.port();
  settings.tls_ca_file = server.ca_file();
  // Not started: a reply needs no receive loop.
  TwitchAdapter adapter(extensions::SecretText("tok"), {"chan"}, "VelBot", settings);
  const auto before = std::chrono::steady_clock::now();
  // The line break splits the text into two PRIVMSG lines, and both go over the same connection.
  // The time is taken around the whole call, so the pause after the login must lie inside it.
  ASSERT_TRUE(adapter.send({"#chan", "", {}}, ChannelContent::text("hi\nall")));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms) << "the pause after the login";
  ASSERT_TRUE(
      adapter.send({"#chan", "", {}}, ChannelContent{ChannelContent::Image{"http://i", {}}}));
  // The recorder never answers, so these bytes also show that a reply does not wait for the
  // server's welcome. There is no USER line, as the settings do not ask for one.
  EXPECT_EQ(server.connection(0),
            "PASS oauth:tok\r\nNICK VelBot\r\nPRIVMSG #chan :hi\r\nPRIVMSG #chan :all\r\nQUIT\r\n");
  EXPECT_EQ(server.connection(1),
            "PASS oauth:tok\r\nNICK VelBot\r\nPRIVMSG #chan :(Unsupported content type)\r\n"
            "QUIT\r\n");
  // Inside a channel name the break would end the PRIVMSG and make the rest a command of its own,
  // here a QUIT.
  EXPECT_EQ(adapter.send({"#chan\r\nQUIT", "", {}}, ChannelContent::text("x")).error().text(),
            "Twitch channel contains a line break: refused");
}

TEST(TwitchAdapter, TheLoopLogsInWithPassNickAndJoinsAndSaysQuitOnStop) {
  ReplyRecorder server;
  TwitchSettings settings;
  settings.host = "localhost";
  settings.port = server.port();
  settings.tls_ca_file = server.ca_file();
  base::LogCapture logs;
  // This token already has its prefix and must not get a second one.
  TwitchAdapter adapter(extensions::SecretText("oauth:tok"), {"##chan", "other"}, "VelBot",
                        settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Stopping before the joins are logged could cut the login short, and the bytes compared below
  // would vary from run to run.
  while (!logs.contains(base::LogLevel::info, "Twitch IRC connected and joined channels") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  // The file appears only once the adapter has closed its socket. Unlike a reply, the loop gives a
  // reason with its QUIT.
  EXPECT_EQ(
      server.connection(0),
      "PASS oauth:tok\r\nNICK VelBot\r\nJOIN #chan\r\nJOIN #other\r\nQUIT :Shutting down\r\n");
}

}  // namespace
}  // namespace velmiros::channels
