// The Mumble adapter: the frame and payload codec, the frame reader and the reading of received
// texts as tables, the reply frames and send errors, and the adapter against a real murmurd on
// loopback (TLS with the server's own certificate), with a second client of the test's own
// logged in beside it: a text in, a reply out, a server password, a server restart.
#include <gtest/gtest.h>

#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/mumble/mumble_adapter.hpp"
#include "velmiros/channels/mumble/mumble_codec.hpp"
#include "velmiros/channels/mumble/mumble_link.hpp"
#include "velmiros/test_support/mumble_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using test_support::MumbleServer;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(MumbleCodec, FramesAndPayloadsEncodeToTheirExactBytes) {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string name;
    std::string encoded;
    std::string expected;
  } cases[] = {
      {"version", mumble_encode_version(),
       "08 80 8A 04 12 08 56 65 6C 6D 69 72 4F 53 1A 07 77 69 6E 64 6F 77 73"},
      {"version frame header",
       mumble_encode_frame(MumbleType::Version, mumble_encode_version()).substr(0, 6),
       "00 00 00 00 00 17"},
      {"authenticate without password",
       mumble_encode_frame(MumbleType::Authenticate, mumble_encode_authenticate("bot", "")),
       "00 02 00 00 00 05 0A 03 62 6F 74"},
      {"authenticate with password", mumble_encode_authenticate("bot", "pw"),
       "0A 03 62 6F 74 12 02 70 77"},
      {"empty user name", mumble_encode_authenticate("", ""), "0A 00"},
      {"ping", mumble_encode_ping(at), "08 80 E2 CF AA 06"},
      {"text", mumble_encode_text_message("hi"), "18 00 2A 02 68 69"},
      {"text frame header", mumble_encode_frame(MumbleType::TextMessage, "123456").substr(0, 6),
       "00 0B 00 00 00 06"},
      {"200-byte text length", mumble_encode_text_message(std::string(200, 'x')).substr(0, 5),
       "18 00 2A C8 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.expected) << c.name;
}

std::string describe(const MumbleTextMessage& m) {
  auto list = [](const std::vector<std::uint32_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
      out += (i ? "," : "") + std::to_string(values[i]);
    return out + "]";
  };
  return "actor=" + std::to_string(m.actor) + " session=" + list(m.session) +
         " channel=" + list(m.channel_id) + " tree=" + list(m.tree_id) + " message=" + m.message;
}

TEST(MumbleCodec, TextMessagesDecodeWhatTheyHoldAndStopAtTheFirstMalformedField) {
  struct Case {
    std::string name;
    std::string payload;
    std::string decoded;
  } cases[] = {
      {"actor and text", bytes({0x08, 0x05, 0x2A, 0x05, 'h', 'e', 'l', 'l', 'o'}),
       "actor=5 session=[] channel=[] tree=[] message=hello"},
      {"repeated session", bytes({0x10, 0x02, 0x10, 0x07}),
       "actor=0 session=[2,7] channel=[] tree=[] message="},
      {"packed session skipped", bytes({0x12, 0x02, 0x02, 0x07}),
       "actor=0 session=[] channel=[] tree=[] message="},
      {"channel and tree", bytes({0x18, 0x00, 0x20, 0x03}),
       "actor=0 session=[] channel=[0] tree=[3] message="},
      {"text past the end", bytes({0x08, 0x09, 0x2A, 0x09, 'h', 'i'}),
       "actor=9 session=[] channel=[] tree=[] message="},
      {"group tag stops", bytes({0x08, 0x04, 0x2B, 0x2A, 0x01, 'x'}),
       "actor=4 session=[] channel=[] tree=[] message="},
      {"end group tag stops", bytes({0x08, 0x04, 0x0C, 0x2A, 0x01, 'x'}),
       "actor=4 session=[] channel=[] tree=[] message="},
      {"later fields skipped by wire type",
       bytes({0x30, 0x96, 0x01, 0x08, 0x02, 0x39, 1, 2, 3, 4,    5,    6,  7,
              8,    0x42, 0x01, 'z',  0x4D, 1,    2, 3, 4, 0x2A, 0x01, 'k'}),
       "actor=2 session=[] channel=[] tree=[] message=k"},
      {"later actor replaces", bytes({0x08, 0x01, 0x08, 0x03}),
       "actor=3 session=[] channel=[] tree=[] message="},
      {"actor keeps the low 32 bits", bytes({0x08, 0x81, 0x80, 0x80, 0x80, 0x10}),
       "actor=1 session=[] channel=[] tree=[] message="},
      {"invalid UTF-8", bytes({0x2A, 0x02, 'a', 0xFF}),
       "actor=0 session=[] channel=[] tree=[] message=a\xEF\xBF\xBD"},
      {"fixed64 past the end", bytes({0x08, 0x01, 0x31, 1, 2}),
       "actor=1 session=[] channel=[] tree=[] message="},
      {"empty", "", "actor=0 session=[] channel=[] tree=[] message="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(mumble_decode_text_message(c.payload)), c.decoded) << c.name;
}

TEST(MumbleCodec, VarintsDecodeAtMostTenBytesAndConsumeAllOfAnUnfinishedOne) {
  struct Case {
    std::string input;
    std::uint64_t value;
    std::size_t used;
  } cases[] = {
      {"", 0, 0},
      {bytes({0x05, 0x07}), 5, 1},
      {bytes({0xC8, 0x01}), 200, 2},
      {bytes({0x80, 0x80}), 0, 2},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), UINT64_MAX, 10},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x02}), 0, 12},
  };
  for (const auto& c : cases) {
    auto [value, used] = mumble_decode_varint(c.input);
    EXPECT_EQ(value, c.value) << hex(c.input);
    EXPECT_EQ(used, c.used) << hex(c.input);
  }
  for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128},
                              std::uint64_t{1} << 35, UINT64_MAX}) {
    std::string out;
    mumble_encode_varint(value, out);
    EXPECT_EQ(mumble_decode_varint(out), std::make_pair(value, out.size())) << value;
  }
}

std::string received(std::string_view html, std::uint32_t actor = 5) {
  MumbleTextMessage message;
  message.actor = actor;
  message.message = std::string(html);
  auto converted = mumble_to_channel_message(message, "Lobby", base::TimePoint{});
  return converted ? content_debug_text(converted->content) : "none";
}

TEST(MumbleMessages, ReceivedHtmlBecomesTextOrACommand) {
  struct Case {
    std::string html;
    std::string content;
  } cases[] = {
      {"Hello<br>world", "Text(Hello\nworld)"},
      {"a<br/>b<br />c", "Text(a\nb\nc)"},
      {"<b>bold</b> text", "Text(bold text)"},
      {"fish &amp; chips", "Text(fish &amp; chips)"},
      {"a < b", "Text(a )"},
      {"<img src=\"data:x\"/>", "none"},
      {"", "none"},
      {"/help", "Command { name: help, args: [] }"},
      {"//status now please", "Command { name: status, args: [now, please] }"},
      {"/ask a\tb", "Command { name: ask, args: [a, b] }"},
      {"/x\ty", "Command { name: x\ty, args: [] }"},
      {" /x", "Text( /x)"},
      {"<b>/x</b>", "Command { name: x, args: [] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(received(c.html), c.content) << c.html;
}

TEST(MumbleMessages, AMessageNamesItsSenderBySessionAndCarriesTheChannel) {
  MumbleTextMessage text;
  text.actor = 7;
  text.channel_id = {3};
  text.message = "hi";
  auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  auto message = mumble_to_channel_message(text, "Lobby", now);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->channel, ChannelType::custom_named("mumble"));
  EXPECT_EQ(message->platform_message_id, "mumble-7-1700000000123");
  EXPECT_EQ(message->sender.platform_id, "session-7");
  EXPECT_EQ(message->sender.display_name, "user-7");
  EXPECT_FALSE(message->is_group);
  EXPECT_FALSE(message->thread_id);
  EXPECT_EQ(std::get<std::string>(message->metadata.at("channel")), "Lobby");
  EXPECT_EQ(std::get<std::int64_t>(message->metadata.at("actor")), 7);
  EXPECT_EQ(std::get<std::string>(message->metadata.at(std::string(kMetaSenderUserId))),
            "session-7");
  // A private text reads the same; without an actor the sender is session 0.
  text.channel_id.clear();
  text.session = {1};
  EXPECT_EQ(mumble_to_channel_message(text, "Lobby", now)->sender.platform_id, "session-7");
  EXPECT_EQ(mumble_to_channel_message(MumbleTextMessage{0, {}, {}, {}, "x"}, "", now)
                ->sender.display_name,
            "user-0");
}

TEST(MumbleFrameReader, FramesComeWholeInAnyPiecesAndOversizedOnesAreSkipped) {
  auto text_frame = mumble_encode_frame(MumbleType::TextMessage, mumble_encode_text_message("hi"));
  MumbleFrameReader reader;
  // A header in two pieces.
  reader.feed(std::string_view(text_frame).substr(0, 3));
  EXPECT_EQ(reader.next().kind, MumbleRead::Kind::Nothing);
  EXPECT_FALSE(reader.inside_payload());
  reader.feed(std::string_view(text_frame).substr(3, 5));
  EXPECT_EQ(reader.next().kind, MumbleRead::Kind::Nothing);
  EXPECT_TRUE(reader.inside_payload());
  reader.feed(std::string_view(text_frame).substr(8));
  auto frame = reader.next();
  ASSERT_EQ(frame.kind, MumbleRead::Kind::Frame);
  EXPECT_EQ(frame.type, 11);
  EXPECT_EQ(hex(frame.payload), "18 00 2A 02 68 69");

  // 1,048,577 bytes are skipped as they come; the frame after them is read normally.
  std::string oversized = mumble_encode_frame(MumbleType::TextMessage, std::string(1'048'577, 'x'));
  reader.feed(std::string_view(oversized).substr(0, 100));
  auto skipped = reader.next();
  ASSERT_EQ(skipped.kind, MumbleRead::Kind::Oversized);
  EXPECT_EQ(skipped.length, 1'048'577u);
  reader.feed(std::string_view(oversized).substr(100));
  reader.feed(text_frame);
  EXPECT_EQ(reader.next().kind, MumbleRead::Kind::Frame);
  EXPECT_EQ(reader.next().kind, MumbleRead::Kind::Nothing);

  // Exactly the limit is a frame.
  reader.feed(mumble_encode_frame(MumbleType::Ping, std::string(1'048'576, 'y')));
  auto largest = reader.next();
  ASSERT_EQ(largest.kind, MumbleRead::Kind::Frame);
  EXPECT_EQ(largest.payload.size(), 1'048'576u);
}

TEST(MumbleAdapterSend, RepliesAreCutIntoTextFramesAndRefusedWhenNotConnected) {
  std::string frames = mumble_reply_frames(std::string(12'000, 'a'));
  MumbleFrameReader reader;
  reader.feed(frames);
  std::vector<std::size_t> sizes;
  for (auto read = reader.next(); read.kind == MumbleRead::Kind::Frame; read = reader.next()) {
    EXPECT_EQ(read.type, 11);
    sizes.push_back(mumble_decode_text_message(read.payload).message.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 2000}));
  EXPECT_EQ(hex(mumble_reply_frames("")), "00 0B 00 00 00 04 18 00 2A 00");

  MumbleAdapter adapter("127.0.0.1", 0, extensions::SecretText(), "bot", "");
  auto sent = adapter.send({}, ChannelContent::text("hi"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "Mumble: not connected \u2014 call start() first");
  EXPECT_TRUE(adapter.send_typing({}));
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ(adapter.send({}, ChannelContent::text("hi")).error().text(),
            "Mumble: not connected \u2014 call start() first");
}

TEST(MumbleAdapterStart, AnUnreachableServerFailsTheStartWithTheConnectionError) {
  MumbleAdapter adapter("127.0.0.1", test_support::free_port(), extensions::SecretText(), "bot",
                        "");
  base::LogCapture logs;
  auto started = adapter.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Connection refused");
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Mumble adapter connecting to 127.0.0.1:"));
}

// A second client on the server: logs in, then reads what comes to it.
class MumblePeer {
 public:
  MumblePeer(const MumbleServer& server, std::string name, std::string password = {}) {
    auto connected = link_.connect("localhost", server.port(), 5s, server.ca_file());
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().text());
    EXPECT_TRUE(link_.write(mumble_encode_frame(MumbleType::Version, mumble_encode_version()) +
                                mumble_encode_frame(MumbleType::Authenticate,
                                                    mumble_encode_authenticate(name, password)),
                            5s));
    synced_ = wait_type(5).has_value();  // ServerSync
  }
  bool synced() const { return synced_; }

  // The payload of the next frame of `type`; none after 15 s or a closed connection.
  std::optional<std::string> wait_type(std::uint16_t type) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = link_.read(50ms);
      if (!read) return std::nullopt;
      if (read->kind == MumbleRead::Kind::Frame && read->type == type) return read->payload;
    }
    return std::nullopt;
  }
  std::optional<std::string> next_text() {
    auto payload = wait_type(11);
    if (!payload) return std::nullopt;
    return mumble_decode_text_message(*payload).message;
  }
  bool say(std::string_view text) {
    return link_
        .write(mumble_encode_frame(MumbleType::TextMessage, mumble_encode_text_message(text)), 5s)
        .has_value();
  }

 private:
  MumbleLink link_;
  bool synced_ = false;
};

std::optional<ChannelMessage> next_message(MessageStream& stream) {
  auto message = stream.recv(15s);
  if (!message) return std::nullopt;
  return std::move(*message);
}

MumbleSettings test_settings(const MumbleServer& server) {
  MumbleSettings settings;
  settings.backoff_unit = 50ms;
  settings.connect_timeout = 5s;
  settings.send_timeout = 10s;
  settings.tls_ca_file = server.ca_file();
  return settings;
}

class MumbleServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MumbleServer::available()) {
      GTEST_SKIP() << "murmurd is not installed (scripts/setup installs mumble-server)";
    }
  }
};

TEST_F(MumbleServerTest, ATextInTheRootChannelArrivesAndTheReplyComesBackThere) {
  MumbleServer server;
  ASSERT_TRUE(server.has_certificate()) << "no certificate: is openssl installed?";
  MumblePeer alice(server, "alice");
  ASSERT_TRUE(alice.synced()) << server.log();
  MumbleAdapter adapter("localhost", server.port(), extensions::SecretText(), "velbot", "Root",
                        test_settings(server));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE(alice.wait_type(9)) << "the adapter's user never appeared";  // UserState

  ASSERT_TRUE(alice.say("hello <b>agent</b>"));
  auto message = next_message(**stream);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hello agent)");
  EXPECT_TRUE(message->sender.platform_id.starts_with("session-")) << message->sender.platform_id;
  EXPECT_EQ(std::get<std::string>(message->metadata.at("channel")), "Root");

  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("hi alice")));
  EXPECT_EQ(alice.next_text(), "hi alice");
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent{ChannelContent::Image{"u", {}}}));
  EXPECT_EQ(alice.next_text(), "(Unsupported content type)");

  base::LogCapture logs;
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE(stream.value()->recv(10s)) << "the stream ends after stop";
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Mumble adapter shutting down"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Mumble polling loop stopped"));
}

TEST_F(MumbleServerTest, AServerPasswordIsGivenAndARestartedServerIsReconnected) {
  MumbleServer server("sesame");
  ASSERT_TRUE(server.has_certificate()) << "no certificate: is openssl installed?";
  MumbleAdapter adapter("localhost", server.port(), extensions::SecretText("sesame"), "velbot", "",
                        test_settings(server));
  base::LogCapture logs;
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();

  server.end();
  server.start();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!logs.contains(base::LogLevel::info, "Mumble adapter reconnected as velbot") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(logs.contains(base::LogLevel::info, "Mumble adapter reconnected as velbot"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Mumble: read error: "));
  MumblePeer bob(server, "bob", "sesame");
  ASSERT_TRUE(bob.synced()) << server.log();
  // The adapter's login may still be on its way: say it until it arrives.
  std::optional<ChannelMessage> message;
  for (int attempt = 0; attempt < 20 && !message; ++attempt) {
    ASSERT_TRUE(bob.say("ping"));
    if (auto got = stream.value()->recv(500ms)) message = std::move(*got);
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(ping)");
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("pong")));
  EXPECT_EQ(bob.next_text(), "pong");
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("sesame"), std::string::npos) << record.message;
  }
  EXPECT_TRUE(adapter.stop());
}

}  // namespace
}  // namespace velmiros::channels
