// The peer protocol between two nodes on loopback: HMAC-SHA256 against the RFC 4231 vectors,
// message reading rules, a handshake and a message exchanged, and the refusals of a replayed
// or reflected handshake, a wrong secret and an oversized frame. The peer handle is a fake
// that answers from a table.
#include "velmiros/wire/peer/peer_node.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/wire/peer/peer_address.hpp"

namespace velmiros::wire {
namespace {

using namespace std::chrono_literals;

// Gives fixed answers that the tests can compare exactly: one agent, an uptime of 7 and a reply
// built from the agent's name. The agent id is the same in every instance, so tests tell nodes
// apart by agent name.
class FakeHandle final : public PeerHandle {
 public:
  explicit FakeHandle(std::string agent) : agent_(std::move(agent)) {}
  std::vector<RemoteAgentInfo> local_agents() const override {
    return {{"00000000-0000-4000-8000-000000000001", agent_, "", {}, {}, "Running"}};
  }
  // Matches on the agent's name, not its id, and ignores the sender. For agent `beta`, the message
  // "hello" gives "beta heard: hello".
  std::expected<std::string, PeerRequestError> handle_agent_message(
      std::string_view agent, std::string message, std::optional<std::string>) override {
    if (agent != agent_) {
      return std::unexpected(PeerRequestError::not_found("Agent not found: " + std::string(agent)));
    }
    return agent_ + " heard: " + message;
  }
  // The query is ignored, so a search returns the one agent whatever was asked.
  std::vector<RemoteAgentInfo> discover_agents(std::string_view) const override {
    return local_agents();
  }
  std::uint64_t uptime_secs() const override { return 7; }

 private:
  std::string agent_;
};

// Port 0 lets the system pick a free port, so the real address has to be taken from
// `local_address()`. A failed start is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value; callers get a null pointer and must check it.
std::shared_ptr<PeerNode> start_node(const std::string& id, const std::string& secret,
                                     const std::string& agent) {
  auto node =
      PeerNode::start({id, id + "-name", secret, "127.0.0.1:0", 4},
                      std::make_shared<PeerRegistry>(), std::make_shared<FakeHandle>(agent));
  EXPECT_TRUE(node) << (node ? "" : node.error().display());
  return node ? *node : nullptr;
}

// Turns two hex digits at a time into one byte, so "0a" becomes the byte 10. An odd last digit is
// dropped by the loop condition, and `std::stoi` throws on a pair that does not start with a hex
// digit.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The keys lie on both sides of SHA-256's 64-byte block: those of 4, 20 and 25 bytes are padded,
// and those of 131 bytes are hashed first. Each vector goes through both the function that makes a
// tag and the one that checks it.
TEST(PeerHmac, MatchesTheRfc4231Vectors) {
  struct Case {
    std::string key, data, tag;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex_bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.tag) << c.data;
    EXPECT_TRUE(verify_hmac(c.key, c.data, c.tag));
  }
  // The tag has to match as text: the same digest in upper-case hex is refused.
  std::string upper = cases[1].tag;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(verify_hmac(cases[1].key, cases[1].data, upper));
  // 63 of the 64 digits are correct, which catches a comparison that stops at the end of the
  // shorter string.
  EXPECT_FALSE(verify_hmac(cases[1].key, cases[1].data, cases[1].tag.substr(0, 63)));
}

// The numeric rows sit on the limits: 4294967295 is the largest u32 and 4294967296 is one too
// many, while 2147483648 is one above the largest i32. The accepted handshake has no `nonce` or
// `auth_hmac`, which shows that both are optional. The refused `discover_result` holds an agent
// without `state`.
TEST(WireMessages, ReadingRules) {
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"method":"ping","id":"x","type":"request"})", true},
      {R"({"id":"x","type":"request","method":"ping","id":"y"})", false},
      {R"({"id":"x","type":"Request","method":"ping"})", false},
      {R"({"id":"x","type":"notification","method":"ping"})", false},
      {R"({"id":"x","type":"request","method":"handshake","node_id":"n","node_name":"m",)"
       R"("protocol_version":4294967295,"agents":[]})",
       true},
      {R"({"id":"x","type":"request","method":"handshake","node_id":"n","node_name":"m",)"
       R"("protocol_version":4294967296,"agents":[]})",
       false},
      {R"({"id":"x","type":"response","method":"error","code":-5,"message":"m"})", true},
      {R"({"id":"x","type":"response","method":"error","code":2147483648,"message":"m"})", false},
      {R"({"id":"x","type":"response","method":"discover_result","agents":[{"id":"a",)"
       R"("name":"b","description":"","tags":[],"tools":[]}]})",
       false},
      {R"({"id":"x","type":"request","method":"ping"} {})", false},
      {R"(["x"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_wire_message(c.text).has_value(), c.reads) << c.text;
  // An unknown tag is refused with its value and the accepted names, as the other readers do.
  auto unknown = decode_wire_message(R"({"id":"x","type":"Request","method":"ping"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text,
            "unknown variant `Request`, expected one of `request`, `response`, `notification`");
  const WireMessage message{"i", WireRequest(AgentMessage{"a", "m", std::nullopt})};
  // Compares the whole text, so the order of the keys is fixed along with their values, and so is
  // an absent sender being written as `null`.
  EXPECT_EQ(encode_wire_message(message),
            R"({"id":"i","type":"request","method":"agent_message","agent":"a","message":"m",)"
            R"("sender":null})");
  EXPECT_EQ(decode_wire_message(encode_wire_message(message)), message);
}

TEST(PeerAddresses, FollowTheSlashRule) {
  EXPECT_EQ(address_text("/ip4/192.168.1.20/tcp/9100", "0.0.0.0"), "192.168.1.20:9100");
  EXPECT_EQ(address_text("/ip4/10.0.0.7", "127.0.0.1"), "10.0.0.7:9090");
  EXPECT_EQ(address_text("/", "127.0.0.1"), "127.0.0.1:9090");
  EXPECT_FALSE(parse_socket_address(address_text("/ip6/::1/tcp/9090", "0.0.0.0")));
  EXPECT_TRUE(parse_socket_address("[::1]:9000"));
  EXPECT_EQ(listen_address_of({}), "127.0.0.1:9090");
  EXPECT_EQ(listen_address_of({"localhost:9000"}), "127.0.0.1:9090");
}

TEST(PeerNodes, HandshakeThenMessagesAndPings) {
  auto a = start_node("node-a", "secret", "alpha");
  auto b = start_node("node-b", "secret", "beta");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->connect_to_peer(b->local_address()));
  auto peers = a->registry()->list_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].node_id, "node-b");
  ASSERT_EQ(peers[0].agents.size(), 1u);
  EXPECT_EQ(peers[0].agents[0].name, "beta");
  // The connecting side may return before `b` has registered its new peer, so this polls up to 50
  // times at 20 ms, about one second. The assertion after it reports a registration that never
  // came.
  for (int i = 0; i < 50 && b->registry()->list_peers().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(b->registry()->list_peers().size(), 1u);
  EXPECT_EQ(b->registry()->list_peers()[0].agents[0].name, "alpha");

  // A client of our own speaking the protocol by hand to node b, with the same secret.
  auto stream = PeerStream::connect(b->local_address(), 5s);
  ASSERT_TRUE(stream);
  NonceTracker nonces;
  FakeHandle me("gamma");
  // The handshake yields a key for this one connection. The frames that follow are signed with it
  // and not with the shared secret.
  auto done = initiator_handshake(**stream, {"node-c", "c", "secret"}, nonces, me, {});
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(write_authenticated_message(
      **stream, {"m1", WireRequest(AgentMessage{"beta", "hello", "c"})}, done->connection_key));
  auto reply = read_authenticated_message(**stream, done->connection_key,
                                          std::chrono::steady_clock::now() + 5s, {});
  ASSERT_TRUE(reply) << reply.error().display();
  // The reply carries the id of the request it answers, which is how a client pairs the two.
  EXPECT_EQ(reply->id, "m1");
  EXPECT_EQ(std::get<AgentResponse>(std::get<WireResponse>(reply->kind)).text, "beta heard: hello");
  ASSERT_TRUE(
      write_authenticated_message(**stream, {"m2", WireRequest(Ping{})}, done->connection_key));
  reply = read_authenticated_message(**stream, done->connection_key,
                                     std::chrono::steady_clock::now() + 5s, {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<Pong>(std::get<WireResponse>(reply->kind)).uptime_secs, 7u);
  {
    // A response from the other side is answered with nothing and told in one WARN line with
    // its id quoted and escaped; the next request is served as usual.
    base::LogCapture logs;
    // The id contains a quote, a backslash and a newline, the three characters that would break a
    // quoted one-line log entry if written as they are.
    ASSERT_TRUE(write_authenticated_message(**stream, {"r\"1\\\n", WireResponse(Pong{1})},
                                            done->connection_key));
    ASSERT_TRUE(
        write_authenticated_message(**stream, {"m4", WireRequest(Ping{})}, done->connection_key));
    // The next frame to arrive must be the answer to `m4`, which shows that the stray response got
    // none. The test also relies on this wait: once `m4` is answered, the node is past the earlier
    // frame and its warning can be looked up.
    reply = read_authenticated_message(**stream, done->connection_key,
                                       std::chrono::steady_clock::now() + 5s, {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, "m4");
    std::vector<std::string> warnings;
    for (const auto& record : logs.records()) {
      if (record.level == base::LogLevel::warn) warnings.push_back(record.message);
    }
    // Comparing whole vectors checks the number of warnings as well as the text, so a second
    // warning would fail the test.
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "KVN: unexpected response message from node-c: \"r\\\"1\\\\\\n\""});
  }
  // A frame signed with the shared secret instead of the connection key ends the connection.
  ASSERT_TRUE(write_authenticated_message(**stream, {"m3", WireRequest(Ping{})}, "secret"));
  reply = read_authenticated_message(**stream, done->connection_key,
                                     std::chrono::steady_clock::now() + 5s, {});
  EXPECT_FALSE(reply);
  a->stop();
  b->stop();
}

// The first reply a node gives to one plain frame.
std::expected<WireMessage, WireError> answer_to(const PeerNode& node, const WireMessage& first) {
  // Each call opens a connection of its own, so one opening can influence the next only through
  // what the node remembers across connections. The replay check depends on that.
  auto stream = PeerStream::connect(node.local_address(), 5s);
  if (!stream) return std::unexpected(WireError::io(stream.error().text));
  if (auto sent = write_message(**stream, first); !sent) return std::unexpected(sent.error());
  return read_message(**stream, kMaxUnauthenticatedSize, std::chrono::steady_clock::now() + 5s, {});
}

// Puts a refusal into one comparable line, such as "403 Nonce replay rejected"; if no reply could
// be read, the line is the read error instead. A reply that is not an `ErrorResponse` makes
// `std::get` throw, so an opening accepted by mistake also fails the test.
std::string refusal(const std::expected<WireMessage, WireError>& reply) {
  if (!reply) return reply.error().display();
  const auto& e = std::get<ErrorResponse>(std::get<WireResponse>(reply->kind));
  return std::to_string(e.code) + " " + e.message;
}

TEST(PeerNodes, ReplayedReflectedForgedAndOversizedOpeningsAreRefused) {
  auto b = start_node("node-b", "secret", "beta");
  ASSERT_TRUE(b);
  const std::string nonce = new_nonce();
  // A correct opening: its proof covers the nonce and the node id under the shared secret. It is
  // kept in a variable so that exactly the same message can be sent twice.
  const WireMessage hello{
      "h1",
      WireRequest(Handshake{"node-c", "c", 1, {}, nonce, hello_proof("secret", nonce, "node-c")})};
  // The first use gets the acknowledgement (the connection then waits for the confirmation).
  auto first = answer_to(*b, hello);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(std::holds_alternative<HandshakeAck>(std::get<WireResponse>(first->kind)));
  // The proof is as valid as it was the first time, so the used nonce is the one thing left to
  // refuse.
  EXPECT_EQ(refusal(answer_to(*b, hello)), "403 Nonce replay rejected");

  // A node's own opening sent back to it.
  const std::string own = new_nonce();
  // The nonce is fresh and the secret is right; what is wrong is that the opening names `node-b`
  // itself. Without the refusal, someone who does not know the secret could send a node's own
  // opening back to it.
  const WireMessage reflected{
      "h2",
      WireRequest(Handshake{"node-b", "b", 1, {}, own, hello_proof("secret", own, "node-b")})};
  EXPECT_EQ(refusal(answer_to(*b, reflected)), "403 HMAC authentication failed");

  // Here the nonce is fresh and the id is new, so the wrong secret alone causes the refusal. The
  // answer has the same text as for the reflected opening.
  const std::string other = new_nonce();
  const WireMessage forged{
      "h3",
      WireRequest(Handshake{"node-d", "d", 1, {}, other, hello_proof("wrong", other, "node-d")})};
  EXPECT_EQ(refusal(answer_to(*b, forged)), "403 HMAC authentication failed");
  EXPECT_EQ(refusal(answer_to(*b, {"p", WireRequest(Ping{})})),
            "401 Authentication required: complete HMAC handshake first");

  // A node with another secret learns of the refusal and registers nothing.
  auto c = start_node("node-e", "other", "epsilon");
  // The node's 403 reaches the connecting side as the error of `connect_to_peer`, with its code
  // and message kept in the text.
  auto joined = c->connect_to_peer(b->local_address());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(),
            "Handshake failed: Remote error 403: HMAC authentication failed");
  EXPECT_TRUE(c->registry()->list_peers().empty());

  // A length beyond what an unauthenticated opening may hold ends the connection unread.
  int pair[2];
  // A socket pair lets the test feed raw bytes to the frame reader without a node. The test closes
  // `pair[1]` itself, while `pair[0]` is handed to `reader`.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  PeerStream reader(pair[0]);
  // These four bytes are a big-endian frame length: 0x01000000 is 16777216, far above the limit of
  // 262144. No body follows, so a reader that waited for one would run into its deadline and
  // report a different error.
  const char huge[4] = {'\x01', '\x00', '\x00', '\x00'};
  ASSERT_EQ(::send(pair[1], huge, 4, 0), 4);
  auto big =
      read_message(reader, kMaxUnauthenticatedSize, std::chrono::steady_clock::now() + 1s, {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "Message too large: 16777216 bytes (max 262144)");
  ::close(pair[1]);
  c->stop();
  b->stop();
}

// Differs from `start_node` in letting the test choose the number of places and in cutting the
// handshake timeout to 2 s, so that waiting for it stays short. The timeout has to be set before
// the start, which takes the configuration.
std::shared_ptr<PeerNode> start_listener(const std::string& id, std::uint32_t places) {
  PeerConfig config{id, id + "-name", "secret", "127.0.0.1:0", places};
  config.handshake_timeout = 2s;
  auto node = PeerNode::start(config, std::make_shared<PeerRegistry>(),
                              std::make_shared<FakeHandle>("beta"));
  EXPECT_TRUE(node) << (node ? "" : node.error().display());
  return node ? *node : nullptr;
}

// Whether the node ended the connection (an end of stream) before `within` passed.
bool closed_by_node(PeerStream& stream, std::chrono::seconds within) {
  char byte = 0;
  // A deadline that passes and a byte that arrives both count as not closed. With `within` at 0 s
  // this reports just what has already happened, and a byte sent by the node is consumed.
  auto got = stream.read_exact(&byte, 1, std::chrono::steady_clock::now() + within, {});
  return !got && got.error().kind == StreamFailure::Closed;
}

TEST(PeerNodes, SilentConnectionsKeepNoPeerOutAndTheHandshakeDeadlineCoversAllOfIt) {
  auto b = start_listener("node-b", 50);
  ASSERT_TRUE(b);
  // 60 connections that say nothing, all from the address the real peer comes from.
  std::vector<std::unique_ptr<PeerStream>> silent;
  // 60 silent connections are more than the 50 places, so if each of them kept one, the real peer
  // could not get in.
  for (int i = 0; i < 60; ++i) {
    auto stream = PeerStream::connect(b->local_address(), 5s);
    ASSERT_TRUE(stream);
    silent.push_back(std::move(*stream));
  }
  auto a = start_node("node-a", "secret", "alpha");
  ASSERT_TRUE(a);
  auto joined = a->connect_to_peer(b->local_address());
  ASSERT_TRUE(joined) << joined.error().display();
  // The oldest of them made room: the address holds its share of handshakes, no more.
  std::size_t open = 0;
  // This is an upper bound and not an exact count, since the handshake from `a` came from the same
  // address.
  for (auto& stream : silent) open += closed_by_node(*stream, 0s) ? 0 : 1;
  EXPECT_LE(open, b->config().handshakes_per_address);

  // One byte of a frame does not buy the connection more than the handshake's own deadline
  // (2 s here; a begun frame alone would wait 30 s).
  auto trickle = PeerStream::connect(b->local_address(), 5s);
  ASSERT_TRUE(trickle);
  // A single byte is a quarter of the length prefix, so the frame has begun but can never be
  // completed.
  ASSERT_TRUE((*trickle)->write_all(std::string(1, '\0'), 5s));
  // 15 s lies between the two limits: a close within it must come from the 2 s handshake deadline,
  // because the 30 s frame wait could not have ended yet.
  EXPECT_TRUE(closed_by_node(**trickle, 15s));
  a->stop();
  b->stop();
}

TEST(PeerNodes, RefusalsPastThePlacesOfAuthenticatedPeersAreLoggedOnceWithTheirCount) {
  auto b = start_listener("node-b", 1);
  auto a = start_node("node-a", "secret", "alpha");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->connect_to_peer(b->local_address()));
  // Node `b` has a single place, and `a` must hold it before the loop below starts. Otherwise one
  // of the test's own connections could be let in and the count of refusals would be off.
  for (int i = 0; i < 50 && b->registry()->list_peers().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  base::LogCapture logs;
  // Each connection is seen to close before the next one opens, so 100 refusals take place one
  // after another.
  for (int i = 0; i < 100; ++i) {
    auto stream = PeerStream::connect(b->local_address(), 5s);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(closed_by_node(**stream, 5s)) << i;
  }
  std::size_t warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.level == base::LogLevel::warn && record.message.starts_with("KVN: refused ")) {
      ++warnings;
      EXPECT_EQ(record.message.find("too many connections (latest from 127.0.0.1:"),
                record.message.find("too many"))
          << record.message;
    }
  }
  // 100 refusals must have produced exactly one matching line by now; a line for each connection
  // would let a flood of them fill the log.
  EXPECT_EQ(warnings, 1u);
  // The authenticated peer kept its place.
  EXPECT_EQ(b->registry()->list_peers().size(), 1u);
  a->stop();
  b->stop();
}

}  // namespace
}  // namespace velmiros::wire
