// The Nostr adapter: keys (published vectors), the check of received events and the messages made
// of them as a table, the events it writes, and the adapter against a relay stand-in (Node.js on
// the npm ws package) on loopback: the subscription, a signed direct message in, the reply out
// to every relay, one message for an event two relays carry, and the CLOSE at a stop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/nostr/nostr_adapter.hpp"
#include "velmiros/channels/nostr/nostr_keys.hpp"
#include "velmiros/test_support/nostr_relay.hpp"
#include "velmiros/test_support/test_data.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;

// Feeds the Nostr code first with events made in memory, then with real relay processes.
// signed_event builds and signs an event, frame wraps it as a relay would send it, nostr_take_in
// turns the text into an optional message, and describe flattens that into one line to compare.
// The NostrSeenEvents object belongs to the caller and is what makes a second copy of an event
// drop out. The relay tests start an adapter, wait for its subscription, publish as Alice and read
// the reply back from the relays' own records.
constexpr const char* kBotKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
// A second identity, so that events can come from somebody other than the bot.
constexpr const char* kAliceKey =
    "0000000000000000000000000000000000000000000000000000000000000003";

TEST(NostrKeysTest, PrivateKeysInHexOrNsecGiveTheirPublicKeys) {
  // The secret 1 yields the generator point of secp256k1 itself, so the expected public key is
  // that point's x coordinate in hex.
  auto one = NostrKeys::from_private_key(
      "0000000000000000000000000000000000000000000000000000000000000001");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->public_key(), "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  auto hex = NostrKeys::from_private_key(kBotKey);
  // The nsec form is bech32 text of the same secret as kBotKey; equal public keys show that both
  // forms decode alike.
  auto nsec = NostrKeys::from_private_key(
      "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
  ASSERT_TRUE(hex && nsec);
  EXPECT_EQ(hex->public_key(), nsec->public_key());
  // The nsec in this list differs from the one above in its last character, 6 instead of 5, which
  // breaks the bech32 checksum.
  for (const char* bad :
       {"", "xyz", "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe6",
        "0000000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_FALSE(NostrKeys::from_private_key(bad)) << bad;
  }
}

// A kind 4 event from `key` to `recipient`, signed; `change` may alter it after signing.
nlohmann::json signed_event(const char* key, const std::string& recipient,
                            const std::string& content, std::int64_t kind = 4) {
  // The result is dereferenced unchecked below, so callers have to pass a valid key.
  auto keys = NostrKeys::from_private_key(key);
  // The time is fixed, so events by one key differ in id through recipient, content or kind. A
  // test that needs a second distinct event has to change one of these.
  nlohmann::json event = {
      {"content", content},
      {"created_at", 1700000000},
      {"kind", kind},
      {"pubkey", keys->public_key()},
      {"tags", nlohmann::json::array({nlohmann::json::array({"p", recipient})})}};
  // The id is computed before id and sig are added, and the signature is made over the id's raw
  // bytes while the event carries them as lower-case hex.
  auto id = nostr_event_id(event);
  event["id"] = lower_hex(id.data(), id.size());
  event["sig"] = keys->sign(id);
  return event;
}

// A relay's frame has three elements, with the subscription id in the middle; a client's publish,
// as in the relay test below, has two.
std::string frame(const nlohmann::json& event) {
  return nlohmann::json::array({"EVENT", "marlquin-sub", event}).dump();
}

// Reading the kind through at and get also checks the metadata: a missing entry or another stored
// type throws and fails the test.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  return m->sender.display_name + (m->is_group ? " group " : " dm ") +
         std::to_string(std::get<std::int64_t>(m->metadata.at("kind"))) + " " +
         content_debug_text(m->content);
}

TEST(NostrEvents, OnlyGenuineNewEventsFromOthersWithTextBecomeMessages) {
  auto bot = NostrKeys::from_private_key(kBotKey)->public_key();
  auto alice = NostrKeys::from_private_key(kAliceKey)->public_key();
  std::string alice_short = alice.substr(0, 8) + "...";
  // Content and public key both go into the id's hash, so changing either after signing leaves an
  // id that no longer fits the event.
  auto tampered = signed_event(kAliceKey, bot, "hello");
  tampered["content"] = "changed";
  auto unsigned_event = signed_event(kAliceKey, bot, "hello");
  unsigned_event.erase("sig");
  auto forged = signed_event(kAliceKey, bot, "hello");
  forged["pubkey"] = bot;
  // The frame is raw text from a relay, the message is what describe makes of the result. Kind 4
  // is expected as a direct message and kind 1 as a group one. Command arguments split at spaces,
  // and a run of them counts once: "/status now  please" gives two arguments. A tab does not
  // split, so "/a<tab>b" is one name.
  struct Case {
    std::string name;
    std::string frame;
    std::string message;
  } cases[] = {
      {"a direct message", frame(signed_event(kAliceKey, bot, "hello")),
       alice_short + " dm 4 Text(hello)"},
      {"a command", frame(signed_event(kAliceKey, bot, "/status now  please")),
       alice_short + " dm 4 Command { name: status, args: [now, please] }"},
      {"a tab is no argument break", frame(signed_event(kAliceKey, bot, "/a\tb")),
       alice_short + " dm 4 Command { name: a\tb, args: [] }"},
      {"kind 1", frame(signed_event(kAliceKey, bot, "note", 1)),
       alice_short + " group 1 Text(note)"},
      {"the adapter's own", frame(signed_event(kBotKey, alice, "mine")), "none"},
      {"empty content", frame(signed_event(kAliceKey, bot, "")), "none"},
      {"content changed after signing", frame(tampered), "none"},
      {"no signature", frame(unsigned_event), "none"},
      {"another key than the signer's", frame(forged), "none"},
      {"not an event", R"(["EOSE","marlquin-sub"])", "none"},
      {"a notice", R"(["NOTICE","hi"])", "none"},
      {"no JSON", "{", "none"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh set. The altered events keep the id of the plain "hello" event, so
    // with a shared set they could be dropped as repeats and the signature checks would go
    // untested.
    NostrSeenEvents seen;
    EXPECT_EQ(describe(nostr_take_in(c.frame, bot, "ws://r", seen)), c.message) << c.name;
  }
  NostrSeenEvents seen;
  std::string once = frame(signed_event(kAliceKey, bot, "once"));
  EXPECT_TRUE(nostr_take_in(once, bot, "ws://a", seen));
  EXPECT_FALSE(nostr_take_in(once, bot, "ws://b", seen));  // the same event from another relay
  // New content gives a new id, so this event passes the set that has just refused a repeat.
  auto message = nostr_take_in(frame(signed_event(kAliceKey, bot, "twice")), bot, "ws://a", seen);
  ASSERT_TRUE(message);
  // The sender's id is the full public key, unlike the shortened display name, because a reply is
  // addressed with it.
  EXPECT_EQ(message->sender.platform_id, alice);
  EXPECT_EQ(std::get<std::string>(message->metadata.at("relay")), "ws://a");
  // Compared as exact text, so key order counts too. A limit of 0 asks the relay for no stored
  // events.
  EXPECT_EQ(nostr_subscription_request(bot),
            R"(["REQ","marlquin-sub",{"#p":[")" + bot + R"("],"kinds":[4],"limit":0}])");
}

TEST(NostrEvents, RepliesAreSignedKindFourEventsTaggedWithTheAddressee) {
  NostrAdapter adapter(extensions::SecretText(kBotKey), {});
  auto text = adapter.build_event_message("abc", "the reply");
  auto message = nlohmann::json::parse(text);
  ASSERT_EQ(message.size(), 2u);
  EXPECT_EQ(message[0], "EVENT");
  const auto& event = message[1];
  EXPECT_TRUE(nostr_event_valid(event)) << text;
  EXPECT_EQ(event["kind"], 4);
  EXPECT_EQ(event["content"], "the reply");
  EXPECT_EQ(event["tags"].dump(), R"([["p","abc"]])");
  EXPECT_EQ(event["pubkey"], NostrKeys::from_private_key(kBotKey)->public_key());
  // The parsed object cannot show the order in which keys were written, so the raw text is
  // compared as well.
  EXPECT_TRUE(text.starts_with(R"(["EVENT",{"content":"the reply","created_at":)")) << text;
  // With no relays, sending still succeeds while starting reports an error.
  EXPECT_TRUE(adapter.send({"abc", "", {}}, ChannelContent::text("no relay")));
  EXPECT_EQ(adapter.start().error().text(), "Nostr: no relay URLs configured");
  // A malformed key does not fail in the constructor; the error is kept for start.
  NostrAdapter bad(extensions::SecretText("not a key"), {"ws://127.0.0.1:1"});
  EXPECT_EQ(bad.start().error().text(),
            "Nostr: the private key is neither 64 hexadecimal characters nor an nsec key");
}

// Finds Node.js and the relay script for the tests, which start as many relays as they need. A
// skip in SetUp keeps the test body from running, so no relay is spawned without its package.
class NostrRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = test_support::test_path("node");
    script_ = test_support::test_data_dir() / "nostr-relay" / "relay.mjs";
    if (!std::filesystem::exists(script_.parent_path() / "node_modules" / "ws")) {
      GTEST_SKIP() << "the relay's npm packages are not installed (scripts/setup installs them)";
    }
  }
  std::filesystem::path node_;
  std::filesystem::path script_;
};

TEST_F(NostrRelayTest, ADirectMessageArrivesOnceAndTheReplyGoesToEveryRelay) {
  test_support::NostrRelay first(node_, script_);
  test_support::NostrRelay second(node_, script_);
  ASSERT_TRUE(first.running() && second.running()) << first.log();
  NostrSettings settings;
  settings.backoff_unit = 20ms;
  settings.read_slice = 20ms;
  // Declared before the adapter, so it records from the adapter's construction on and is destroyed
  // after it.
  base::LogCapture logs;
  NostrAdapter adapter(extensions::SecretText(kBotKey), {first.url(), second.url()}, settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  // Both subscriptions must be in place before anything is published, as they ask for no stored
  // events.
  ASSERT_TRUE(first.wait_records("reqs", 1) && second.wait_records("reqs", 1));
  auto bot = NostrKeys::from_private_key(kBotKey)->public_key();
  // Built once, so both relays carry the same event id.
  std::string published = R"(["EVENT",)" + signed_event(kAliceKey, bot, "hello bot").dump() + "]";
  for (const auto* relay : {&first, &second}) {
    auto alice = base::WebSocketClient::connect(relay->url());
    ASSERT_TRUE(alice);
    ASSERT_TRUE((*alice)->send_text(published));
    (void)(*alice)->read(5s);  // the relay's OK
  }
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(content_debug_text(message->content), "Text(hello bot)");
  // timed_out rather than closed: the second relay's copy was dropped and the stream is still
  // open.
  EXPECT_EQ((*stream)->recv(300ms).error(), base::WaitError::timed_out);

  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("hello alice")));
  for (const auto* relay : {&first, &second}) {
    // Two records per relay: Alice's own event, then the adapter's reply, which is the text after
    // the first line break.
    ASSERT_TRUE(relay->wait_records("events", 2));
    std::string records = relay->records("events");
    auto reply = nlohmann::json::parse(records.substr(records.find('\n') + 1));
    EXPECT_EQ(reply["content"], "hello alice");
    EXPECT_EQ(reply["pubkey"], bot);
    EXPECT_EQ(reply["tags"][0][1], message->sender.platform_id);
    EXPECT_TRUE(nostr_event_valid(reply));
  }
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  EXPECT_TRUE(first.wait_records("closes", 1));
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Nostr: relay " + first.url() + " shutting down"));
  // The private key must not show up in any record, from start to stop.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kBotKey), std::string::npos) << record.message;
  }
}

TEST_F(NostrRelayTest, AnUnreachableRelayIsRetriedAndSkippedWhenSending) {
  test_support::NostrRelay relay(node_, script_);
  ASSERT_TRUE(relay.running());
  base::LogCapture logs;
  NostrSettings settings;
  settings.backoff_unit = 5ms;
  NostrAdapter adapter(extensions::SecretText(kBotKey), {"ws://127.0.0.1:1", relay.url()},
                       settings);
  ASSERT_TRUE(adapter.start());
  // One relay out of reach does not make the send fail. The image has no text form, so a fixed
  // placeholder goes out.
  ASSERT_TRUE(adapter.send({"abc", "", {}}, ChannelContent{ChannelContent::Image{"u", {}}}));
  ASSERT_TRUE(relay.wait_records("events", 1));
  EXPECT_NE(relay.records("events").find("(Unsupported content type)"), std::string::npos);
  EXPECT_TRUE(
      logs.contains(base::LogLevel::warn, "Nostr: failed to connect to relay ws://127.0.0.1:1: "));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Bounded at 10 seconds, so a missing retry shows up as a failed expectation below and not as a
  // hang. The line is expected to say 4s although the unit is set to 5 ms.
  while (!logs.contains(base::LogLevel::warn, ", retrying in 4s") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(
      logs.contains(base::LogLevel::warn, "Nostr: relay ws://127.0.0.1:1 connection failed: "));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, ", retrying in 4s"));
}

}  // namespace
}  // namespace velmiros::channels
