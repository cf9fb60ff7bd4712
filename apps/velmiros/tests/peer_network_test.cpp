// The peer network between two daemons of our own on loopback (two homes, two ports): the
// second joins the first as its bootstrap peer, both list each other with their shared agents,
// and a node speaking the protocol by hand hands the first daemon's agent a message, which a
// full turn answers.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon_run.hpp"
#include "velmiros/wire/peer/handshake.hpp"
#include "velmiros/wire/peer/peer_node.hpp"

namespace velmiros::app_testing {
namespace {

using nlohmann::json;

// Turns on the network in a home that already has its config.toml. The old text is read in full
// first, because opening the output stream below empties the file. Port 0 lets the system pick a
// free port, so two daemons on one machine do not clash; an empty bootstrap gives bootstrap_peers
// = [], a node that joins nobody.
void write_network(const std::filesystem::path& home, const std::string& bootstrap) {
  // The top-level key goes before the file's first table.
  const std::string old = test_support::file_text(home / "config.toml");
  std::ofstream(home / "config.toml")
      << "network_enabled = true\n"
      << old
      << "[network]\n"
         "shared_secret = \"loopback-secret\"\n"
         "listen_addresses = [\"/ip4/127.0.0.1/tcp/0\"]\n"
         "shared_agents = [\"assistant\"]\n"
         "bootstrap_peers = ["
      << (bootstrap.empty() ? "" : "\"" + bootstrap + "\"") << "]\n";
}

// Asks up to 100 times, 100 ms apart, so about ten seconds of waiting besides the calls
// themselves. The last answer comes back even when the count was not reached, so callers assert
// the total themselves.
json wait_for_peers(DaemonRun& daemon, std::size_t count) {
  json peers;
  for (int i = 0; i < 100; ++i) {
    peers = daemon.get_json("/api/peers");
    if (peers["total"] == count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return peers;
}

// The handle the handshake needs for this side of the connection. It offers no agents and answers
// an incoming agent message with not_found, so the test's node asks but does not serve.
class NoAgents final : public wire::PeerHandle {
 public:
  std::vector<wire::RemoteAgentInfo> local_agents() const override { return {}; }
  std::expected<std::string, wire::PeerRequestError> handle_agent_message(
      std::string_view, std::string, std::optional<std::string>) override {
    return std::unexpected(wire::PeerRequestError::not_found("none"));
  }
  std::vector<wire::RemoteAgentInfo> discover_agents(std::string_view) const override { return {}; }
  std::uint64_t uptime_secs() const override { return 0; }
};

using PeerNetworkTest = FakeProviderHomeTest;

TEST_F(PeerNetworkTest, TwoDaemonsJoinListEachOtherAndAnAgentAnswersAPeer) {
  write_network(home_, "");
  DaemonRun first(home_, kProviderKeys);
  json status;
  // With port 0 configured, the real port is known only once the listener is bound, so the address
  // is polled until it is no longer empty.
  for (int i = 0; i < 100; ++i) {
    status = first.get_json("/api/network/status");
    if (!status["listen_address"].get<std::string>().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string listen = status["listen_address"];
  ASSERT_TRUE(listen.starts_with("127.0.0.1:")) << status.dump();
  EXPECT_EQ(status["enabled"], true);

  const auto second_home = dir_.path() / "second";
  write_fake_provider_home(second_home, provider_);
  // The first daemon's bound address becomes the second's bootstrap peer, so the first must be
  // listening before this config is written.
  write_network(second_home, listen);
  DaemonRun second(second_home, kProviderKeys);

  const json seen_by_second = wait_for_peers(second, 1);
  ASSERT_EQ(seen_by_second["total"], 1) << seen_by_second.dump();
  const json peer = seen_by_second["peers"][0];
  EXPECT_EQ(peer["state"], "Connected");
  EXPECT_EQ(peer["address"], listen);
  ASSERT_EQ(peer["agents"].size(), 1u);
  EXPECT_EQ(peer["agents"][0]["name"], "assistant");
  const json seen_by_first = wait_for_peers(first, 1);
  ASSERT_EQ(seen_by_first["total"], 1) << seen_by_first.dump();
  EXPECT_EQ(seen_by_first["peers"][0]["node_id"],
            second.get_json("/api/network/status")["node_id"]);

  // A message from a peer is one full turn of the agent.
  provider_.enqueue(test_support::ScriptedReply::of_text("Hello, peer."));
  auto stream = wire::PeerStream::connect(listen, std::chrono::seconds(5));
  ASSERT_TRUE(stream) << stream.error().text;
  wire::NonceTracker nonces;
  NoAgents none;
  auto done = wire::initiator_handshake(**stream, {"test-node", "test", "loopback-secret"}, nonces,
                                        none, {});
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(done->agents.size(), 1u);
  // The key comes out of the handshake, so the message can be authenticated only after it.
  ASSERT_TRUE(wire::write_authenticated_message(
      **stream, {"m1", wire::WireRequest(wire::AgentMessage{"assistant", "Hi there", "test"})},
      done->connection_key));
  // The deadline is a point in time, 60 s from now, as the reply has to wait for the agent's turn.
  auto reply = wire::read_authenticated_message(
      **stream, done->connection_key, std::chrono::steady_clock::now() + std::chrono::seconds(60),
      {});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(std::get<wire::AgentResponse>(std::get<wire::WireResponse>(reply->kind)).text,
            "Hello, peer.");
}

}  // namespace
}  // namespace velmiros::app_testing
