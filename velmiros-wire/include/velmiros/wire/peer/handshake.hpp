// The handshake that opens every peer connection. Both sides prove the shared secret with
// proofs bound to both sides' nonces, so that no message of one handshake serves in another:
//   1. initiator -> plain Handshake: its id, name, nonce and HMAC(secret, nonce + id);
//   2. responder -> plain HandshakeAck: its id, name, nonce and
//      HMAC(secret, "ack:" + initiator nonce + responder nonce + its id);
//   3. initiator -> authenticated Handshake with its agents and
//      HMAC(secret, "confirm:" + initiator nonce + responder nonce + its id);
//   4. responder -> authenticated HandshakeAck with its agents.
// Frames 3 and 4 are keyed by HMAC(secret, initiator nonce + responder nonce). Neither side
// shows its agents before the other has proven the secret. Every nonce a node sends or
// receives is remembered for 300 seconds, so a replayed or reflected message is refused.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/wire/peer/frames.hpp"
#include "velmiros/wire/peer/peer_registry.hpp"

namespace velmiros::wire {

inline constexpr std::chrono::seconds kHandshakeTimeout{10};

struct LocalNode {
  std::string node_id;
  std::string node_name;
  std::string shared_secret;
};

struct HandshakeOutcome {
  std::string node_id;
  std::string node_name;
  std::vector<RemoteAgentInfo> agents;
  std::uint32_t protocol_version = kProtocolVersion;
  std::string connection_key;
};

std::string hello_proof(std::string_view secret, std::string_view nonce, std::string_view node_id);

// Each side's whole handshake ends by its deadline (kHandshakeTimeout from the call when none
// is given); a frame begun does not win more time.
std::expected<HandshakeOutcome, WireError> initiator_handshake(
    PeerStream& stream, const LocalNode& node, NonceTracker& nonces, PeerHandle& handle,
    const std::stop_token& stop,
    std::optional<std::chrono::steady_clock::time_point> deadline = {});
std::expected<HandshakeOutcome, WireError> responder_handshake(
    PeerStream& stream, const std::string& remote, const LocalNode& node, NonceTracker& nonces,
    PeerHandle& handle, const std::stop_token& stop,
    std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace velmiros::wire
