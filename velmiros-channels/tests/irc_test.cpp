// The IRC adapter: the line codec and the reply lines as tables, the send errors, and the
// adapter against a real ngircd on loopback, with a second client of the test's own talking to
// it (channel and private messages, replies, a taken nick, a server password, a restart); a
// scripted server of the test's own plays what ngircd cannot be made to do on cue (holding the
// welcome and the JOIN echo back, refusing every nick).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/irc/irc_adapter.hpp"
#include "velmiros/channels/irc/irc_codec.hpp"
#include "velmiros/channels/irc/irc_link.hpp"
#include "velmiros/test_support/ngircd_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::NgircdServer;

// Parameters are shown in brackets and the trailing part after a colon, so "PING srv1" and "PING
// :srv1" stay apart. An absent trailing part prints nothing while an empty one prints " :", which
// keeps "PING" and "PING :" apart too.
std::string describe(const std::optional<IrcMessage>& m) {
  if (!m) return "none";
  std::string out = m->prefix ? "<" + *m->prefix + "> " : "";
  out += m->command;
  for (const auto& p : m->params) out += " [" + p + "]";
  if (m->trailing) out += " :" + *m->trailing;
  return out;
}

TEST(IrcCodec, LinesParseIntoPrefixCommandParamsAndTrailingPart) {
  // Spaces around the line are dropped and a run of spaces separates like one. The first parameter
  // that begins with a colon takes the rest of the line, later colons included: "A b :c :d" gives
  // the parameter "b" and the trailing part "c :d". A prefix with no command after it is not a
  // message.
  struct Case {
    std::string line;
    std::string parsed;
  } cases[] = {
      {":alice!al PRIVMSG #general :hello there: all",
       "<alice!al> PRIVMSG [#general] :hello there: all"},
      {"PING :srv1", "PING :srv1"},
      {"PING srv1", "PING [srv1]"},
      {":srv1 001 agentbot :Welcome", "<srv1> 001 [agentbot] :Welcome"},
      {":srv1 433 * agentbot :Nickname is already in use",
       "<srv1> 433 [*] [agentbot] :Nickname is already in use"},
      {"", "none"},
      {"   ", "none"},
      {":word", "none"},
      {":word   ", "none"},
      {"  PRIVMSG   #c   :x  ", "PRIVMSG [#c] :x"},
      {"A b :c :d", "A [b] :c :d"},
      {"PING :", "PING :"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_irc_line(c.line)), c.parsed) << c.line;
  // The nick is what stands before the first "!". Without one the whole prefix is returned, so a
  // server name comes back unchanged, and "!x" gives an empty nick.
  EXPECT_EQ(nick_from_prefix("srv1"), "srv1");
  EXPECT_EQ(nick_from_prefix("bob!b"), "bob");
  EXPECT_EQ(nick_from_prefix("!x"), "");
}

TEST(IrcCodec, TaggedLinesKeepTheirTagsUnescapedAndPrivmsgsCarryTheSendersAddress) {
  using Tags = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string line;
    std::string parsed;
    // Values are expected unescaped: "\:" becomes ";", "\s" a space and "\\" one backslash, while
    // an unknown escape such as "\q" loses its backslash. So x\:y\sz\\w\q reads "x;y z\wq". A
    // backslash that ends the value is dropped, and "b" and "c=" both yield an empty value. Tags
    // with no command behind them make no message.
    Tags tags;
  } cases[] = {
      {"@account=alice;time=12 :alice!~a@h PRIVMSG #g :hi",
       "<alice!~a@h> PRIVMSG [#g] :hi",
       {{"account", "alice"}, {"time", "12"}}},
      {R"(@a=x\:y\sz\\w\q;b;c= PING :t)", "PING :t", {{"a", R"(x;y z\wq)"}, {"b", ""}, {"c", ""}}},
      {R"(@a=end\   PING)", "PING", {{"a", "end"}}},
      {"@only", "none", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_irc_line(c.line);
    EXPECT_EQ(describe(parsed), c.parsed) << c.line;
    // A line that should have parsed has already failed the comparison above; the check only keeps
    // the tags from being read out of nothing.
    if (parsed) {
      EXPECT_EQ(parsed->tags, c.tags) << c.line;
    }
  }
  // The nick stays the sender's id; the full address and the server's word on the account go
  // with it, and only as far as they are known.
  struct Sender {
    std::string prefix;
    // There are three states: the default says that the server does not vouch, {true, nullopt}
    // that it vouches and the sender has no account, {true, name} that it names one. Keeping the
    // first two apart matters, because no account and no knowledge are different answers.
    IrcSenderAccount account;
    // The keys stand in alphabetical order, the order in which the metadata is walked below. The
    // last sender has no "@host" in its prefix and so gets no sender_mask.
    std::string metadata;
  } senders[] = {
      {"alice!~a@h", {}, "sender_mask=alice!~a@h sender_user_id=alice"},
      {"alice!~a@h",
       {true, "alice"},
       "accounts_vouched sender_account=alice sender_mask=alice!~a@h sender_user_id=alice"},
      {"alice!~a@h",
       {true, std::nullopt},
       "accounts_vouched sender_mask=alice!~a@h sender_user_id=alice"},
      {"alice!a", {}, "sender_user_id=alice"},
  };
  for (const auto& c : senders) {
    auto message =
        irc_to_channel_message(IrcMessage{c.prefix, "PRIVMSG", {"bot"}, "hi"}, "bot", c.account);
    ASSERT_TRUE(message) << c.prefix;
    std::string metadata;
    for (const auto& [key, value] : message->metadata) {
      metadata += (metadata.empty() ? "" : " ") + key;
      // Only text values are printed; accounts_vouched holds something else and shows up as its
      // bare key.
      if (const auto* text = std::get_if<std::string>(&value)) metadata += "=" + *text;
    }
    EXPECT_EQ(metadata, c.metadata) << c.prefix;
  }
}

// Before the slash stands the address a reply goes to, after it the one who wrote. They differ in
// a channel ("#general/alice") and agree in a private message ("alice/alice").
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  return m->sender.platform_id + "/" + m->sender.display_name + (m->is_group ? " group " : " dm ") +
         content_debug_text(m->content);
}

TEST(IrcCodec, PrivmsgsBecomeMessagesAnsweredWhereTheyCameFrom) {
  struct Case {
    std::string line;
    // The bot's own nick is compared without regard to case, so AGENTBOT is taken as its own echo
    // and dropped. A target starting with "#" or "&" is a channel. With another target the message
    // is private and is answered to its author, since the target is then the bot itself.
    std::string own_nick;
    std::string message;
  } cases[] = {
      {":alice!a@h PRIVMSG #general :hello", "AgentBot", "#general/alice group Text(hello)"},
      {":alice!a@h PRIVMSG agentbot :hello", "agentbot", "alice/alice dm Text(hello)"},
      {":alice!a@h PRIVMSG &local :hi", "agentbot", "&local/alice group Text(hi)"},
      {":AGENTBOT!a@h PRIVMSG #general :echo", "agentbot", "none"},
      {"PRIVMSG #general :no prefix", "agentbot", "none"},
      {":alice!a PRIVMSG :no params", "agentbot", "none"},
      {":alice!a PRIVMSG #general", "agentbot", "none"},
      {":alice!a PRIVMSG #general :", "agentbot", "none"},
      {":alice!a NOTICE #general :notice", "agentbot", "none"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_irc_line(c.line);
    // The lines have to parse, so that a "none" below is the conversion's refusal and not the
    // parser's.
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(describe(irc_to_channel_message(*parsed, c.own_nick)), c.message) << c.line;
  }
  // A channel message that names the bot is a mention; a longer nick that contains it is not.
  struct Mention {
    // The nick has to stand as a whole word, in upper or lower case. A colon or an "@" ends a
    // word, an underscore or a letter does not: "AgentBot: hi" counts, "agentbot_2 hi" and
    // "xagentbot" do not.
    std::string text;
    bool mentioned;
  } mentions[] = {{"AgentBot: hi", true},
                  {"hi @agentbot", true},
                  {"agentbot_2 hi", false},
                  {"hi all", false},
                  {"xagentbot", false}};
  for (const auto& m : mentions) {
    auto message =
        irc_to_channel_message(IrcMessage{"al!a", "PRIVMSG", {"#g"}, m.text}, "agentbot");
    ASSERT_TRUE(message) << m.text;
    EXPECT_EQ(message->metadata.contains(std::string(kMetaWasMentioned)), m.mentioned) << m.text;
  }
  auto message = irc_to_channel_message(*parse_irc_line(":alice!a PRIVMSG #g :hi"), "bot");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->channel, ChannelType::custom_named("irc"));
  // The id stays empty for this untagged line, so code that uses these messages must not take the
  // id as a unique key.
  EXPECT_EQ(message->platform_message_id, "");
  EXPECT_EQ(std::get<std::string>(message->metadata.at(std::string(kMetaSenderUserId))), "alice");
}

TEST(IrcCodec, SlashTextsBecomeCommandsWithOneSlashRemoved) {
  struct Case {
    std::string text;
    std::string name;
    // Arguments are split at spaces, and a run of them yields no empty argument: "/help me
    // please" gives "me" and "please". A tab does not split, so "/cmd\targ" is one long name. A
    // lone slash is still a command, with an empty name.
    std::vector<std::string> args;
  } cases[] = {
      {"/help me  please", "help", {"me", "please"}},
      {"//x", "/x", {}},
      {"/", "", {}},
      {"/cmd\targ", "cmd\targ", {}},
  };
  for (const auto& c : cases) {
    IrcMessage line{"alice!a", "PRIVMSG", {"#g"}, c.text};
    auto message = irc_to_channel_message(line, "bot");
    ASSERT_TRUE(message) << c.text;
    auto* command = std::get_if<ChannelContent::Command>(&message->content.value);
    ASSERT_TRUE(command) << c.text;
    EXPECT_EQ(command->name, c.name) << c.text;
    EXPECT_EQ(command->args, c.args) << c.text;
  }
  // The slash has to be the first character; a leading space leaves the text a text.
  IrcMessage plain{"alice!a", "PRIVMSG", {"#g"}, " /not"};
  EXPECT_TRUE(std::holds_alternative<ChannelContent::Text>(
      irc_to_channel_message(plain, "bot")->content.value));
}

TEST(IrcCodec, TheMessageLogLineShowsTheContentsTextsInQuotes) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"hello", R"(Text("hello"))"},
      {"say \"hi\", \\ then\x01", R"(Text("say \"hi\", \\ then\u{1}"))"},
      {"/status all now", R"(Command { name: "status", args: ["all", "now"] })"},
      {"/", R"(Command { name: "", args: [] })"},
  };
  for (const auto& c : cases) {
    IrcMessage line{"alice!a", "PRIVMSG", {"#g"}, c.text};
    auto message = irc_to_channel_message(line, "bot");
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(content_debug_form(message->content), c.logged) << c.text;
  }
}

// A carriage return alone also ends a line. Without that, "a\rQUIT :x" could reach the server as a
// command of its own; split, the second half goes out as ordinary text behind its own PRIVMSG.
// Empty lines between others are skipped, yet a wholly empty text still gives one line. Pieces
// hold up to 400 bytes, so 401 of them make two lines.
TEST(IrcReply, TextsBecomePrivmsgLinesWithoutLineBreaksAndAtMost512Bytes) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"hello", {"PRIVMSG #general :hello\r\n"}},
      {"a\nb", {"PRIVMSG #general :a\r\n", "PRIVMSG #general :b\r\n"}},
      {"a\r\nb", {"PRIVMSG #general :a\r\n", "PRIVMSG #general :b\r\n"}},
      {"a\n\nb", {"PRIVMSG #general :a\r\n", "PRIVMSG #general :b\r\n"}},
      {"a\rQUIT :x", {"PRIVMSG #general :a\r\n", "PRIVMSG #general :QUIT :x\r\n"}},
      {"", {"PRIVMSG #general :\r\n"}},
      {std::string(400, 'x'), {"PRIVMSG #general :" + std::string(400, 'x') + "\r\n"}},
      {std::string(401, 'x'),
       {"PRIVMSG #general :" + std::string(400, 'x') + "\r\n", "PRIVMSG #general :x\r\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(irc_reply_lines("#general", c.text), c.lines) << c.text.substr(0, 20);
  }
  // A long target pushes a 400-byte piece past 512 bytes: the line is cut before a character.
  base::LogCapture logs;
  // "PRIVMSG ", the target and " :" take 8 + 121 + 2 = 131 bytes. With 400 bytes of text and the
  // line end that makes 533. Of the 510 bytes before the line end 379 are left for text, an odd
  // number, so 378 are used: 189 whole characters, and 131 + 378 + 2 = 511.
  std::string target(121, 't');
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\u00e9\u00e9";  // 400 bytes of two-byte characters
  auto lines = irc_reply_lines(target, text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 511u);  // 509 bytes: the 510th would split a character
  EXPECT_TRUE(lines[0].ends_with("\u00e9\r\n"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "IRC message exceeds 512 bytes, truncating"));
}

// A second client of the server, played by the test.
class IrcPeer {
 public:
  // Returns once the server has sent numeric 001, so a test may write JOIN straight away. Failures
  // are reported with EXPECT because the ASSERT macros return from their function and cannot be
  // used in a constructor.
  IrcPeer(std::uint16_t port, std::string nick, std::optional<std::string> password = {}) {
    auto connected = link_.connect("127.0.0.1", port, LinkSecurity::Plain, 5s);
    EXPECT_TRUE(connected) << connected.error().text();
    // PASS has to come before NICK and USER, since the server checks it when those two complete
    // the registration.
    std::string block = password ? "PASS " + *password + "\r\n" : "";
    block += "NICK " + nick + "\r\nUSER " + nick + " 0 * :peer\r\n";
    write(block);
    EXPECT_TRUE(wait_for(" 001 ")) << "peer not registered";
  }
  void write(const std::string& bytes) { EXPECT_TRUE(link_.write(bytes, 5s)); }
  // Reads until a line containing `part` (answering PINGs); that line, or nothing after 10 s.
  std::optional<std::string> wait_for(std::string_view part) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The outer result is missing when the link has failed or ended, the inner one when no line
      // came within 50 ms; only the first gives up early. Lines that do not match are thrown away,
      // so successive waits must follow the order in which the server sends.
      auto line = link_.read_line(50ms);
      if (!line) return std::nullopt;
      if (!*line) continue;
      // Dropping the five characters of "PING " keeps the token's colon, so it goes back just as
      // it came. Unanswered, the server would in time close the connection.
      if ((*line)->starts_with("PING ")) write("PONG " + (*line)->substr(5) + "\r\n");
      if ((*line)->find(part) != std::string::npos) return **line;
    }
    return std::nullopt;
  }

 private:
  IrcLink link_;
};

// Shortens the pause between connection attempts and the spacing of outgoing lines so that the
// tests run quickly. The log lines the tests look for still speak of 1s and 2s.
IrcSettings fast_settings() {
  IrcSettings settings;
  settings.backoff_unit = 50ms;
  settings.line_interval = 10ms;
  return settings;
}

// The wait is bounded, so a message that does not arrive fails the caller's check instead of
// blocking the test. An ended stream gives the same empty result.
std::optional<ChannelMessage> next_message(MessageStream& stream) {
  auto message = stream.recv(10s);
  if (!message) return std::nullopt;
  return std::move(*message);
}

// One IRC server connection at a time on 127.0.0.1, played line by line by the test.
class ScriptedIrcServer {
 public:
  ScriptedIrcServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at the bind; getsockname below
    // reads back which. Runs side by side therefore do not compete for a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the system completes connections by itself, so an adapter can connect and write
    // before the test calls accept().
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ScriptedIrcServer() {
    drop();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Closes the previous client before waiting for the next. A timeout and a poll error both return
  // false. `seen` is left as it is, so a test that checks for absent lines on a new connection has
  // to clear it first.
  bool accept() {
    drop();
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    client_ = ::accept(listener_, nullptr, nullptr);
    // Half a line left over from the last connection would otherwise be glued to the first line of
    // this one.
    buffer_.clear();
    return client_ >= 0;
  }
  void drop() {
    if (client_ >= 0) ::close(client_);
    // Marks the client as gone, so a second drop(), as from accept() or the destructor, does not
    // close a descriptor that may by then belong to something else.
    client_ = -1;
  }
  void send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    // The whole line is expected to go out in one write. Sending after a drop() fails this check,
    // as there is no descriptor to write to.
    EXPECT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The client's lines up to and including the first that starts with `start`; what came
  // before it is kept in `seen`. Nothing when the client closed or 10 s passed.
  std::optional<std::string> read_until(std::string_view start) {
    while (true) {
      // Complete lines already in the buffer are served before the socket is polled, because poll
      // does not report bytes that were read earlier. What follows the matching line stays in the
      // buffer for the next call, and a line end split over two reads is found once both halves
      // are in.
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        seen.push_back(line);
        if (line.starts_with(start)) return line;
        continue;
      }
      pollfd p{client_, POLLIN, 0};
      // The 10 s are counted anew for each chunk, so they limit the silence and not the whole
      // wait.
      if (::poll(&p, 1, 10000) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(client_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Whether the client wrote a line starting with `start` so far.
  bool saw(std::string_view start) const {
    // Looks only at lines that read_until has taken in. To show that something was not written, a
    // test first calls round_trip, which pulls in what the client had sent up to its PONG.
    return std::ranges::any_of(seen, [&](const std::string& l) { return l.starts_with(start); });
  }
  // A PING and its answer: every line the client had queued before it has arrived by then.
  bool round_trip(const std::string& token) {
    send("PING :" + token);
    return read_until("PONG :" + token).has_value();
  }

  // Grows over all connections until a test clears it, and is public for that reason and for
  // checks of order, such as which line came first.
  std::vector<std::string> seen;

 private:
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::string buffer_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: in a
// helper it would leave the helper and let the test run on. The do-while makes the use a single
// statement.
#define VELMIROS_NEED_NGIRCD()                                               \
  do {                                                                       \
    if (!NgircdServer::available()) {                                        \
      GTEST_SKIP() << "ngircd is not installed (scripts/setup installs it)"; \
    }                                                                        \
  } while (0)

TEST(IrcAdapter, SendFailsBeforeStartAndRefusesATargetWithALineBreak) {
  // No server of the test listens on this port. The test needs none: start() is expected to hand
  // out a stream before any connection exists, and the refusals come from send() itself.
  IrcAdapter adapter("127.0.0.1", 1, "agentbot", std::nullopt, {}, false, fast_settings());
  EXPECT_EQ(adapter.send({"#general", "", {}}, ChannelContent::text("hi")).error().text(),
            "IRC adapter not started \u2014 call start() first");
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // The third target holds a NUL byte, so its length is given; built from the literal alone it
  // would end at "#a". A NUL is refused with the same message as a line break.
  for (const std::string& target :
       std::vector<std::string>{"#a\r\nQUIT", "#a\nJOIN #b", std::string("#a\0x", 4)}) {
    EXPECT_EQ(adapter.send({target, "", {}}, ChannelContent::text("hi")).error().text(),
              "IRC target contains a line break: refused");
  }
  adapter.stop();
  EXPECT_FALSE((*stream)->recv(10s));  // the stream ends
  auto after = adapter.send({"#general", "", {}}, ChannelContent::text("hi"));
  ASSERT_FALSE(after);
  // A stopped adapter gives another error than one not yet started, so a caller can tell the two
  // states apart. Only the beginning is fixed here.
  EXPECT_TRUE(after.error().text().starts_with("IRC write channel closed: "))
      << after.error().text();
}

TEST(IrcAdapter, AQueuedReplyWaitsForTheWelcomeAndTheChannelsJoinEcho) {
  ScriptedIrcServer server;
  IrcAdapter adapter("127.0.0.1", server.port(), "agentbot", std::nullopt, {"#general"}, false,
                     fast_settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // Two rounds: the first connection, and the one after the server went away. Each time the
  // replies are queued before the server has said anything.
  for (const std::string round : {"first", "after a reconnect"}) {
    ASSERT_TRUE(server.accept()) << round;
    // Without this, the PRIVMSG lines of the first round would make the "not written yet" checks
    // of the second fail.
    server.seen.clear();
    // The channel reply is queued first and is the last to go out: the reply to alice has to
    // overtake it while the channel is not joined.
    ASSERT_TRUE(adapter.send({"#general", "", {}}, ChannelContent::text("to the channel")));
    ASSERT_TRUE(adapter.send({"alice", "", {}}, ChannelContent::text("to alice")));
    ASSERT_TRUE(server.read_until("USER ")) << round;
    // The adapter has to answer a PING before it is welcomed, too; the answer also proves that it
    // was reading and writing while it held the replies back.
    ASSERT_TRUE(server.round_trip("before-welcome")) << round;
    EXPECT_FALSE(server.saw("PRIVMSG")) << round << ": written before the welcome";
    server.send(":srv 001 agentbot :Welcome");
    ASSERT_TRUE(server.read_until("JOIN #general")) << round;
    ASSERT_TRUE(server.read_until("PRIVMSG alice :to alice")) << round;  // needs no channel
    ASSERT_TRUE(server.round_trip("before-join-echo")) << round;
    EXPECT_FALSE(server.saw("PRIVMSG #general")) << round << ": written before the JOIN echo";
    // The prefix bears the bot's own nick, which marks this as the echo of its JOIN, and the
    // channel comes as the trailing part. Only now may the channel reply go out.
    server.send(":agentbot!~a@127.0.0.1 JOIN :#general");
    EXPECT_EQ(server.read_until("PRIVMSG"), "PRIVMSG #general :to the channel") << round;
    // Ends the connection under the adapter, which has to forget both the welcome and the join;
    // otherwise the second round would see the replies too early.
    server.drop();
  }
  adapter.stop();
}

// What a message says of its sender's account: "not vouched", "vouched none" or "vouched <name>".
std::string account_word(const std::optional<ChannelMessage>& message) {
  // A timeout gets its own word, so a lost message does not read like an answer about the account.
  if (!message) return "no message";
  if (!message->metadata.contains(std::string(kMetaAccountsVouched))) return "not vouched";
  auto account = message->metadata.find(std::string(kMetaSenderAccount));
  if (account == message->metadata.end()) return "vouched none";
  return "vouched " + std::get<std::string>(account->second);
}

TEST(IrcAdapter, AsksTheServerHowItVouchesForAccountsAndSendsItsWordWithEachMessage) {
  ScriptedIrcServer server;
  IrcAdapter adapter("127.0.0.1", server.port(), "agentbot", std::nullopt, {"#general"}, false,
                     fast_settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // One connection: the capabilities asked for and granted, the welcome, the bot's JOIN.
  auto connect = [&](const std::string& offered, const std::string& request) {
    EXPECT_TRUE(server.accept());
    server.seen.clear();
    EXPECT_TRUE(server.read_until("USER "));
    // The question has to go out ahead of NICK and USER: a server that knows CAP then holds the
    // registration open until CAP END. A server that does not know it just carries on.
    EXPECT_EQ(server.seen.front(), "CAP LS 302") << "asked first";
    server.send(":srv CAP * LS :" + offered);
    // Both possible answers begin with "CAP ", so this compares the first one after the offer: a
    // request for what is useful among the offered names, or CAP END when nothing is. Names such
    // as multi-prefix and sasl are left alone.
    EXPECT_EQ(server.read_until("CAP "), request);
    if (request.starts_with("CAP REQ :")) {
      // Cutting the nine characters of "CAP REQ :" leaves the names, which are granted exactly as
      // they were asked for.
      server.send(":srv CAP * ACK :" + request.substr(9));
      EXPECT_TRUE(server.read_until("CAP END"));
    }
    server.send(":srv 001 agentbot :Welcome");
    EXPECT_TRUE(server.read_until("JOIN #general"));
  };
  // Each call takes one message from the stream. JOIN, NICK, ACCOUNT and PART lines are therefore
  // sent directly, as they yield no message to wait for.
  auto from = [&](const std::string& line) {
    server.send(line);
    return account_word(next_message(**stream));
  };

  // A server with account tags vouches for each message; extended-join puts the account
  // before the real name of a JOIN, and the channel stays the first parameter.
  connect("multi-prefix account-tag sasl=PLAIN extended-join",
          "CAP REQ :account-tag extended-join");
  // This reply is held until the bot's own JOIN comes, so its arrival shows that the longer form
  // of that line was recognised, although its trailing part is the real name and not the channel.
  ASSERT_TRUE(adapter.send({"#general", "", {}}, ChannelContent::text("hello channel")));
  server.send(":agentbot!~a@h JOIN #general * :VelmirOS Bot");
  EXPECT_EQ(server.read_until("PRIVMSG"), "PRIVMSG #general :hello channel");
  EXPECT_EQ(from("@account=alice :alice!~a@h PRIVMSG agentbot :hi"), "vouched alice");
  // The same nick without a tag has no account: with tags each line speaks for itself, and nothing
  // is carried over from the line before.
  EXPECT_EQ(from(":alice!~m@x PRIVMSG agentbot :hi"), "vouched none");

  // Without account tags, the accounts of joins are followed through account, nick and part.
  server.drop();
  connect("extended-join account-notify", "CAP REQ :extended-join account-notify");
  server.send(":agentbot!~a@h JOIN #general * :VelmirOS Bot");
  server.send(":alice!~a@h JOIN #general alice :Alice");
  EXPECT_EQ(from(":alice!~a@h PRIVMSG #general :agentbot: hi"), "vouched alice");
  // The account moves with its owner to the new nick. The next JOIN gives the freed nick to
  // someone with no account ("*"), who must not inherit that of the earlier alice.
  server.send(":alice!~a@h NICK :alice_away");
  server.send(":alice!~m@x JOIN #general * :Mallory");
  EXPECT_EQ(from(":alice!~m@x PRIVMSG agentbot :hi"), "vouched none");
  EXPECT_EQ(from(":alice_away!~a@h PRIVMSG agentbot :hi"), "vouched alice");
  // "*" means logged out. The sender is still vouched for, now as having no account.
  server.send(":alice_away!~a@h ACCOUNT *");
  EXPECT_EQ(from(":alice_away!~a@h PRIVMSG agentbot :hi"), "vouched none");
  server.send(":bob!~b@h JOIN #general bob :Bob");
  // This was the one channel bob shared with the bot. After it the server no longer reports
  // changes to his account, so what was known of him has to be dropped.
  server.send(":bob!~b@h PART #general");
  EXPECT_EQ(from(":bob!~b@h PRIVMSG agentbot :hi"), "vouched none");

  // A server that offers none of them vouches for nobody, whatever a line's tags say.
  server.drop();
  connect("multi-prefix", "CAP END");
  // The tag names an account, but the capability was not agreed on, so it is ignored. The answer
  // is "not vouched" and not "vouched none", as the server has given no word at all.
  EXPECT_EQ(from("@account=alice :alice!~m@x PRIVMSG agentbot :hi"), "not vouched");
  adapter.stop();
}

TEST(IrcAdapter, RepliesToAChannelTheServerRefusedAreDroppedAndHoldNoOneBack) {
  base::LogCapture logs;
  ScriptedIrcServer server;
  IrcAdapter adapter("127.0.0.1", server.port(), "agentbot", std::nullopt, {"#closed"}, false,
                     fast_settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(server.accept());
  // The capital letter differs from the configured "#closed", so the refusal has to be matched
  // without regard to case. The text makes two lines, both of them held until the server answers
  // the JOIN.
  ASSERT_TRUE(adapter.send({"#Closed", "", {}}, ChannelContent::text("one\ntwo")));
  ASSERT_TRUE(adapter.send({"alice", "", {}}, ChannelContent::text("to alice")));
  ASSERT_TRUE(server.read_until("USER "));
  server.send(":srv 001 agentbot :Welcome");
  ASSERT_TRUE(server.read_until("JOIN #closed"));
  server.send(":srv 474 agentbot #closed :Cannot join channel (+b)");
  EXPECT_EQ(server.read_until("PRIVMSG"), "PRIVMSG alice :to alice");
  // Only after this answer does the absence of channel lines mean that they were dropped and not
  // merely late.
  ASSERT_TRUE(server.round_trip("after"));
  EXPECT_FALSE(server.saw("PRIVMSG #Closed"));
  std::size_t dropped = 0;
  for (const auto& record : logs.records()) {
    dropped += record.message == "IRC: dropped a reply to #Closed, which the bot could not join";
  }
  // Each of the two lines is reported, with the channel spelled as the sender of the reply gave
  // it.
  EXPECT_EQ(dropped, 2u);
  adapter.stop();
}

TEST(IrcAdapter, ReplyLinesGoInTurnPerRecipientSoAFloodersRepliesHoldNoOneElseBack) {
  ScriptedIrcServer server;
  IrcSettings settings = fast_settings();
  // Sending to a full queue blocks for this long before it fails; the test runs into that once on
  // purpose, so the wait is kept short.
  settings.queue_timeout = 300ms;
  IrcAdapter adapter("127.0.0.1", server.port(), "agentbot", std::nullopt, {}, false, settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.read_until("USER "));
  // Before the welcome nothing goes out: the flooder's replies fill its own share of the queue.
  for (std::size_t i = 0; i < kIrcOutgoingCapacity; ++i) {
    // Each text is one line, so this many sends use up exactly what one recipient may have
    // waiting. They all succeed although nothing has been written yet.
    ASSERT_TRUE(adapter.send({"flooder", "", {}}, ChannelContent::text("r" + std::to_string(i))))
        << i;
  }
  auto over = adapter.send({"flooder", "", {}}, ChannelContent::text("one too many"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "IRC write channel closed: timed out waiting for room in the outgoing queue");
  // Another recipient's reply finds room, and goes out second, not behind the flood.
  ASSERT_TRUE(adapter.send({"Bob", "", {}}, ChannelContent::text("line one\nline two")));
  server.send(":srv 001 agentbot :Welcome");
  ASSERT_TRUE(server.read_until("PRIVMSG flooder :r3"));
  // `seen` also holds the lines of the registration, which are filtered out. It ends at r3, where
  // read_until stopped, so the list below is complete up to that line.
  std::vector<std::string> privmsgs;
  std::ranges::copy_if(server.seen, std::back_inserter(privmsgs),
                       [](const std::string& line) { return line.starts_with("PRIVMSG "); });
  EXPECT_EQ(privmsgs, (std::vector<std::string>{"PRIVMSG flooder :r0", "PRIVMSG Bob :line one",
                                                "PRIVMSG flooder :r1", "PRIVMSG Bob :line two",
                                                "PRIVMSG flooder :r2", "PRIVMSG flooder :r3"}));
  // The rest of the flood follows in order.
  EXPECT_TRUE(server.read_until("PRIVMSG flooder :r" + std::to_string(kIrcOutgoingCapacity - 1)));
  adapter.stop();
}

TEST(IrcAdapter, ANickRefusedEveryTimeEndsAfterAFewAlternativesWithinTheLengthAndBacksOff) {
  base::LogCapture logs;
  ScriptedIrcServer server;
  IrcAdapter adapter("127.0.0.1", server.port(), "agentbot", std::nullopt, {"#general"}, false,
                     fast_settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(server.accept());
  std::vector<std::string> nicks;
  // Bounded here, so that a client that never gives up fails the test instead of hanging it.
  while (nicks.size() < 20) {
    auto nick = server.read_until("NICK ");
    // An empty result is the expected way out: the adapter has closed the connection instead of
    // trying a further nick.
    if (!nick) break;
    nicks.push_back(nick->substr(5));
    server.send(":srv 433 * " + nicks.back() + " :Nickname is already in use");
  }
  // The connection ends after the alternatives, each within the nine bytes every server allows.
  EXPECT_EQ(nicks, (std::vector<std::string>{"agentbot", "agentbot_", "agentbo_2", "agentbo_3",
                                             "agentbo_4", "agentbo_5"}));
  EXPECT_TRUE(logs.contains(base::LogLevel::error,
                            "IRC: no free nickname after 5 alternatives of 'agentbot'"));
  // The next tries come at a growing pace, as after a failed connection.
  for (std::string_view wait : {"IRC: reconnecting in 1s", "IRC: reconnecting in 2s"}) {
    // The wait is logged before the next connection comes in, so once accept() returns, the line
    // can be looked for without polling.
    ASSERT_TRUE(server.accept()) << wait;
    // Refuses this connection's nicks too until the client gives up. Only a second failure in a
    // row brings the longer wait of 2s; a welcome here would break the series.
    for (std::size_t tries = 0; tries < 20; ++tries) {
      auto nick = server.read_until("NICK ");
      if (!nick) break;
      server.send(":srv 433 * " + nick->substr(5) + " :Nickname is already in use");
    }
    EXPECT_TRUE(logs.contains(base::LogLevel::warn, wait)) << wait;
  }
  adapter.stop();
}

TEST(IrcAdapter, ChannelAndPrivateMessagesRoundTripThroughARealServer) {
  VELMIROS_NEED_NGIRCD();
  NgircdServer server;
  IrcPeer alice(server.port(), "alice");
  // alice joins before the adapter starts, because only members are shown a JOIN: the bot's
  // arrival is her signal that it will receive what she writes to the channel.
  alice.write("JOIN #general\r\n");
  ASSERT_TRUE(alice.wait_for("JOIN"));

  base::LogCapture logs;
  IrcAdapter adapter("127.0.0.1", server.port(), "agentbot", std::nullopt, {"#general", "#other"},
                     false, fast_settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(alice.wait_for(":agentbot!"));  // its JOIN of #general
  alice.write("PRIVMSG #general :hello there\r\n");
  auto message = next_message(**stream);
  ASSERT_TRUE(message);
  EXPECT_EQ(describe(message), "#general/alice group Text(hello there)");

  // The received sender serves as the address of the reply: it names the channel for a channel
  // message and alice for a private one, so the caller need not tell them apart.
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("line one\nline two")));
  EXPECT_EQ(alice.wait_for("PRIVMSG"), ":agentbot!~agentbot@127.0.0.1 PRIVMSG #general :line one");
  EXPECT_EQ(alice.wait_for("PRIVMSG"), ":agentbot!~agentbot@127.0.0.1 PRIVMSG #general :line two");

  alice.write("PRIVMSG agentbot :/help me\r\n");
  message = next_message(**stream);
  ASSERT_TRUE(message);
  EXPECT_EQ(describe(message), "alice/alice dm Command { name: help, args: [me] }");
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent{ChannelContent::Image{"u", {}}}));
  EXPECT_EQ(alice.wait_for("PRIVMSG"),
            ":agentbot!~agentbot@127.0.0.1 PRIVMSG alice :(Unsupported content type)");

  // Latin-1 bytes cost nothing: the message arrives with replacement characters.
  alice.write("PRIVMSG #general :caf\xe9\r\n");
  message = next_message(**stream);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<ChannelContent::Text>(message->content.value).text, "caf\uFFFD");

  adapter.stop();
  // ngircd passes the reason on in quotes.
  EXPECT_EQ(alice.wait_for("QUIT"),
            ":agentbot!~agentbot@127.0.0.1 QUIT :\"VelmirOS shutting down\"");
  EXPECT_FALSE((*stream)->recv(10s));
  for (std::string_view line :
       {"Connecting to IRC server at 127.0.0.1:", "IRC connected to 127.0.0.1:",
        "IRC registered as agentbot", "IRC joining #general", "IRC joining #other",
        "IRC joined #general", "IRC adapter shutting down"}) {
    EXPECT_TRUE(logs.contains(base::LogLevel::info, line)) << line;
  }
  // A stop on a live connection logs the shutdown and not this line, the same division as in the
  // Guilded adapter's tests.
  EXPECT_FALSE(logs.contains(base::LogLevel::info, "IRC connection loop stopped"));
}

TEST(IrcAdapter, GivesTheServerPasswordTakesAFreeNickAndNeverLogsThePassword) {
  VELMIROS_NEED_NGIRCD();
  NgircdServer server("s3cret-pass");
  // Takes the wanted nick before the adapter starts, so the real server refuses it and the adapter
  // has to choose another.
  IrcPeer holder(server.port(), "agentbot", "s3cret-pass");
  holder.write("JOIN #general\r\n");
  ASSERT_TRUE(holder.wait_for("JOIN"));

  base::LogCapture logs;
  IrcAdapter adapter("127.0.0.1", server.port(), "agentbot", extensions::SecretText("s3cret-pass"),
                     {"#general"}, false, fast_settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // The trailing underscore is part of what is waited for: it shows that the alternative was taken
  // and that the bot has joined the holder's channel under it.
  ASSERT_TRUE(holder.wait_for(":agentbot_!"));
  // What the holder writes now comes from someone else; the adapter's own echo never would.
  holder.write("PRIVMSG #general :for the bot\r\n");
  auto message = next_message(**stream);
  ASSERT_TRUE(message);
  // The sender has the configured nick and still gets through, so echoes have to be judged by the
  // nick in use, "agentbot_", not by the one in the settings.
  EXPECT_EQ(message->sender.display_name, "agentbot");
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "IRC: nickname 'agentbot' is already in use"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "IRC registered as agentbot_"));
  adapter.stop();
  EXPECT_FALSE((*stream)->recv(10s));
  // Read after the stream has ended, so the records of connecting, registering and stopping are
  // all looked through, whatever their level.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("s3cret-pass"), std::string::npos) << record.message;
  }
}

TEST(IrcAdapter, ReconnectsAfterTheServerGoesAwayAndJoinsAgain) {
  VELMIROS_NEED_NGIRCD();
  NgircdServer server;
  base::LogCapture logs;
  // The port is fixed here for the adapter's whole life, so the restarted server has to come back
  // on the same one to be found again.
  IrcAdapter adapter("127.0.0.1", server.port(), "agentbot", std::nullopt, {"#general"}, false,
                     fast_settings());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // The adapter works on its own while the test watches, so its progress is read from the log by
  // polling. A line that does not come gives false after 10 s.
  auto wait_log = [&](base::LogLevel level, std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!logs.contains(level, text) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return logs.contains(level, text);
  };
  ASSERT_TRUE(wait_log(base::LogLevel::info, "IRC joined #general"));
  server.end();
  EXPECT_TRUE(wait_log(base::LogLevel::info, "IRC connection closed"));
  EXPECT_TRUE(wait_log(base::LogLevel::warn, "IRC: reconnecting in 1s"));
  // A failed attempt shows that the adapter tried again while the server was down, so the
  // reconnect below comes after at least one failure.
  EXPECT_TRUE(wait_log(base::LogLevel::warn, "IRC connection failed: "));
  // The first connection has logged "IRC joined #general" as well; left in the log, it would end
  // the wait after the restart at once.
  logs.clear();
  server.start();
  IrcPeer alice(server.port(), "alice");
  alice.write("JOIN #general\r\n");
  // Both have to be in the channel before alice writes, since the server does not keep messages
  // for those who join later.
  ASSERT_TRUE(wait_log(base::LogLevel::info, "IRC joined #general"));
  alice.write("PRIVMSG #general :back\r\n");
  auto message = next_message(**stream);
  ASSERT_TRUE(message);
  EXPECT_EQ(describe(message), "#general/alice group Text(back)");
  adapter.stop();
  EXPECT_FALSE((*stream)->recv(10s));
}

TEST(IrcAdapter, UsesTlsWhenConfiguredAndRefusesAServerItCannotVerify) {
  VELMIROS_NEED_NGIRCD();
  NgircdServer server(std::nullopt, NgircdServer::Tls::On);
  ASSERT_NE(server.tls_port(), 0) << "no certificate: is openssl installed?";
  base::LogCapture logs;
  {
    // Without the test's authority the certificate is not trusted: no connection.
    IrcAdapter untrusted("localhost", server.tls_port(), "agentbot", std::nullopt, {}, true,
                         fast_settings());
    // start() succeeds even though the handshake will fail: connection errors are seen in the log
    // and retried, not returned.
    auto stream = untrusted.start();
    ASSERT_TRUE(stream);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!logs.contains(base::LogLevel::warn, "IRC connection failed: TLS handshake failed") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(logs.contains(base::LogLevel::warn, "IRC connection failed: TLS handshake failed"));
    // Ends the retries of this adapter before the second one connects to the same server under the
    // same nick.
    untrusted.stop();
  }
  // alice uses the plain port of the same server, so she can check what the adapter sends and
  // receives over TLS without needing the certificate herself.
  IrcPeer alice(server.port(), "alice");
  alice.write("JOIN #general\r\n");
  ASSERT_TRUE(alice.wait_for("JOIN"));
  IrcSettings settings = fast_settings();
  // This file is what changes the outcome: with the test's authority known, the certificate
  // refused above is accepted.
  settings.tls_ca_file = server.ca_file();
  IrcAdapter adapter("localhost", server.tls_port(), "agentbot", std::nullopt, {"#general"}, true,
                     settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(alice.wait_for(":agentbot!"));
  alice.write("PRIVMSG #general :over tls\r\n");
  auto message = next_message(**stream);
  ASSERT_TRUE(message);
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("secure reply")));
  auto reply = alice.wait_for("PRIVMSG");
  ASSERT_TRUE(reply);
  // Only the end is compared, which leaves the sender's prefix open and still fixes the channel
  // and the text.
  EXPECT_TRUE(reply->ends_with("PRIVMSG #general :secure reply")) << *reply;
  adapter.stop();
}

}  // namespace
}  // namespace velmiros::channels
