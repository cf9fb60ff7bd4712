// Both roles of the handshake.
#include "velmiros/wire/peer/handshake.hpp"

#include "velmiros/base/log/log.hpp"

namespace velmiros::wire {
namespace {

// Runs the two sides of a four-message handshake over a PeerStream: hello, acknowledgement,
// confirmation, and a second acknowledgement that carries the agent list. The first two travel as
// plain frames with proofs made from the shared secret. Both sides then derive the same connection
// key from the secret and the two nonces, and the last two messages use that key. Agent lists are
// left empty until the keyed part. The resulting HandshakeOutcome holds the remote identity, its
// agents and the key that the later connection loop needs.
constexpr std::string_view kLogTarget = "velmiros_wire::peer";

// The "ack:" label and the two nonces tie the proof to one step of one exchange. With nonces "n1"
// and "n2" and node "b" the hashed text is "ack:n1n2b". The initiator rebuilds the same text, so
// the order of the parts must match on both sides.
std::string ack_proof(std::string_view secret, std::string_view initiator_nonce,
                      std::string_view responder_nonce, std::string_view node_id) {
  return hmac_sha256_hex(secret, "ack:" + std::string(initiator_nonce) +
                                     std::string(responder_nonce) + std::string(node_id));
}

// Same inputs as ack_proof, but under another label, so an acknowledgement proof can't be passed
// off as a confirmation. The node id here is the initiator's.
std::string confirm_proof(std::string_view secret, std::string_view initiator_nonce,
                          std::string_view responder_nonce, std::string_view node_id) {
  return hmac_sha256_hex(secret, "confirm:" + std::string(initiator_nonce) +
                                     std::string(responder_nonce) + std::string(node_id));
}

WireMessage response(std::string id, WireResponse r) {
  return {std::move(id), std::move(r)};
}

// Sends a refusal and fails with `error`; a failed send fails with its own error.
std::unexpected<WireError> refuse(PeerStream& stream, const std::string& id, std::int32_t code,
                                  std::string message, WireError error) {
  // The error response reuses the request's id so that the other node can match it to what it
  // sent.
  if (auto sent = write_message(stream, response(id, ErrorResponse{code, std::move(message)}));
      !sent) {
    return std::unexpected(sent.error());
  }
  return std::unexpected(std::move(error));
}

std::chrono::steady_clock::time_point handshake_deadline() {
  return std::chrono::steady_clock::now() + kHandshakeTimeout;
}

// Null when the message is not a response or is a response of another kind. Callers that
// dereference the result must have run judge_reply first.
const HandshakeAck* as_ack(const WireMessage& m) {
  const auto* r = std::get_if<WireResponse>(&m.kind);
  return r ? std::get_if<HandshakeAck>(r) : nullptr;
}

const Handshake* as_hello(const WireMessage& m) {
  const auto* r = std::get_if<WireRequest>(&m.kind);
  return r ? std::get_if<Handshake>(r) : nullptr;
}

// The first rule that refuses the acknowledgement, if any.
std::optional<WireError> judge_reply(const WireMessage& reply) {
  // Nothing returned means that the reply holds a HandshakeAck. An ErrorResponse keeps its code in
  // the text: code 403 becomes "Remote error 403: ...".
  const auto* r = std::get_if<WireResponse>(&reply.kind);
  if (!r) return WireError::handshake("Unexpected response to handshake");
  if (const auto* e = std::get_if<ErrorResponse>(r)) {
    return WireError::handshake("Remote error " + std::to_string(e->code) + ": " + e->message);
  }
  if (!std::get_if<HandshakeAck>(r))
    return WireError::handshake("Unexpected response to handshake");
  return std::nullopt;
}

}  // namespace

// Covers the nonce followed by the node id, without a label. The responder checks the hello
// against the same concatenation, so a change here must be made there too.
std::string hello_proof(std::string_view secret, std::string_view nonce, std::string_view node_id) {
  return hmac_sha256_hex(secret, std::string(nonce) + std::string(node_id));
}

std::expected<HandshakeOutcome, WireError> initiator_handshake(
    PeerStream& stream, const LocalNode& node, NonceTracker& nonces, PeerHandle& handle,
    const std::stop_token& stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // One absolute deadline covers both reads below, so time spent waiting for the first reply is
  // taken from the second.
  const auto until = deadline.value_or(handshake_deadline());
  const std::string nonce = new_nonce();
  // Our own nonce is remembered too: a copy of this message sent back to us is refused.
  (void)nonces.check(nonce);  // a fresh UUID: never seen
  // The empty list is the agents field: this frame is sent before the responder has proved
  // anything, so the agents wait for the confirmation.
  Handshake hello{
      node.node_id, node.node_name, kProtocolVersion,
      {},           nonce,          hello_proof(node.shared_secret, nonce, node.node_id)};
  if (auto sent = write_message(stream, {new_nonce(), WireRequest(hello)}); !sent) {
    return std::unexpected(sent.error());
  }
  // No key exists yet, so this read uses the size limit for unauthenticated frames.
  auto reply = read_message(stream, kMaxUnauthenticatedSize, until, stop);
  if (!reply) return std::unexpected(reply.error());
  if (auto refused = judge_reply(*reply)) return std::unexpected(*refused);
  // judge_reply accepted the reply, so as_ack can't return null here.
  const HandshakeAck& ack = *as_ack(*reply);
  if (ack.protocol_version != kProtocolVersion) {
    return std::unexpected(
        WireError{WireErrorKind::VersionMismatch, "", kProtocolVersion, ack.protocol_version});
  }
  // Since our own nonce was recorded above, an acknowledgement that merely echoes it is refused as
  // well.
  if (auto fresh = nonces.check(ack.nonce); !fresh) {
    return std::unexpected(fresh.error());
  }
  // A reply that bears our own node id is refused before any hashing, which stops a node from
  // pairing with itself. The proof includes our nonce, so an acknowledgement made for another
  // hello doesn't verify.
  if (ack.node_id == node.node_id ||
      !verify_hmac(node.shared_secret, "ack:" + nonce + ack.nonce + ack.node_id, ack.auth_hmac)) {
    return std::unexpected(WireError::handshake("HMAC verification failed on HandshakeAck"));
  }
  // The key takes the initiator's nonce first. The responder passes them in the same order;
  // swapping them on one side would give two different keys.
  HandshakeOutcome outcome{ack.node_id,
                           ack.node_name,
                           {},
                           kProtocolVersion,
                           derive_connection_key(node.shared_secret, nonce, ack.nonce)};
  // Repeats the hello's nonce, which the responder compares, and now carries the local agents
  // because the frame goes out under the connection key.
  Handshake confirm{node.node_id,
                    node.node_name,
                    kProtocolVersion,
                    handle.local_agents(),
                    nonce,
                    confirm_proof(node.shared_secret, nonce, ack.nonce, node.node_id)};
  if (auto sent = write_authenticated_message(
          stream, {new_nonce(), WireRequest(std::move(confirm))}, outcome.connection_key);
      !sent) {
    return std::unexpected(sent.error());
  }
  auto agents = read_authenticated_message(stream, outcome.connection_key, until, stop);
  if (!agents) return std::unexpected(agents.error());
  if (auto refused = judge_reply(*agents)) return std::unexpected(*refused);
  const HandshakeAck& full = *as_ack(*agents);
  // The second acknowledgement must come from the node that was verified in the first. Its agents
  // are taken only after this check.
  if (full.node_id != ack.node_id) {
    return std::unexpected(WireError::handshake("HMAC verification failed on HandshakeAck"));
  }
  outcome.agents = full.agents;
  base::log(base::LogLevel::info, kLogTarget,
            "KVN: handshake complete with " + outcome.node_name + " (" + outcome.node_id +
                ") \u2014 " + std::to_string(outcome.agents.size()) + " agents");
  return outcome;
}

std::expected<HandshakeOutcome, WireError> responder_handshake(
    PeerStream& stream, const std::string& remote, const LocalNode& node, NonceTracker& nonces,
    PeerHandle& handle, const std::stop_token& stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // One deadline for the whole handshake: a peer that trickles its frames gains nothing.
  const auto until = deadline.value_or(handshake_deadline());
  auto first = read_message(stream, kMaxUnauthenticatedSize, until, stop);
  if (!first) return std::unexpected(first.error());
  // Points into `first`, which therefore has to outlive every use of `hello` below.
  const Handshake* hello = as_hello(*first);
  if (!hello) {
    // Debug only: anyone who can reach the port could fill the log with these.
    base::log(
        base::LogLevel::debug, kLogTarget,
        "KVN: rejected unauthenticated message from " + remote + " \u2014 handshake required");
    return refuse(
        stream, first->id, 401, "Authentication required: complete HMAC handshake first",
        WireError::handshake("Rejected unauthenticated request \u2014 handshake required"));
  }
  // The version is compared before the nonce is recorded, so a hello with another version leaves
  // no entry in the tracker.
  if (hello->protocol_version != kProtocolVersion) {
    return refuse(
        stream, first->id, 1,
        "Protocol version mismatch: expected 1, got " + std::to_string(hello->protocol_version),
        WireError{WireErrorKind::VersionMismatch, "", kProtocolVersion, hello->protocol_version});
  }
  if (auto fresh = nonces.check(hello->nonce); !fresh) {
    return refuse(stream, first->id, 403, "Nonce replay rejected", fresh.error());
  }
  // Our own node id coming in means that the node has reached itself. Both cases give the same
  // refusal, so the other end can't tell them apart.
  if (hello->node_id == node.node_id ||
      !verify_hmac(node.shared_secret, hello->nonce + hello->node_id, hello->auth_hmac)) {
    return refuse(stream, first->id, 403, "HMAC authentication failed",
                  WireError::handshake("HMAC verification failed on incoming Handshake"));
  }
  const std::string own = new_nonce();
  (void)nonces.check(own);  // a fresh UUID: never seen
  // Built once and sent twice: now without agents, and again after the confirmation with the list
  // filled in. The proof covers only the nonces and the node id, so it stays valid for the second
  // sending.
  HandshakeAck ack{node.node_id,
                   node.node_name,
                   kProtocolVersion,
                   {},
                   own,
                   ack_proof(node.shared_secret, hello->nonce, own, node.node_id)};
  // `ack` is passed as a copy because it is needed again below.
  if (auto sent = write_message(stream, response(first->id, ack)); !sent) {
    return std::unexpected(sent.error());
  }
  HandshakeOutcome outcome{hello->node_id,
                           hello->node_name,
                           {},
                           hello->protocol_version,
                           derive_connection_key(node.shared_secret, hello->nonce, own)};
  // The initiator proves the secret for this pair of nonces before it learns anything more.
  auto confirm = read_authenticated_message(stream, outcome.connection_key, until, stop);
  if (!confirm) return std::unexpected(confirm.error());
  const Handshake* proof = as_hello(*confirm);
  // Null is tested first because the later conditions dereference `proof`. The id and nonce must
  // repeat those of the hello, and the proof covers our nonce too, so a confirmation from an
  // earlier exchange fails here.
  if (!proof || proof->node_id != hello->node_id || proof->nonce != hello->nonce ||
      !verify_hmac(node.shared_secret, "confirm:" + hello->nonce + own + hello->node_id,
                   proof->auth_hmac)) {
    // Best effort: the connection ends either way.
    (void)write_authenticated_message(
        stream, response(confirm->id, ErrorResponse{403, "HMAC authentication failed"}),
        outcome.connection_key);
    return std::unexpected(WireError::handshake("HMAC verification failed on incoming Handshake"));
  }
  outcome.agents = proof->agents;
  // The local agents are asked for only now, after the initiator's confirmation has been verified.
  ack.agents = handle.local_agents();
  if (auto sent =
          write_authenticated_message(stream, response(confirm->id, ack), outcome.connection_key);
      !sent) {
    return std::unexpected(sent.error());
  }
  base::log(base::LogLevel::info, kLogTarget,
            "KVN: handshake with " + outcome.node_name + " (" + outcome.node_id + ") from " +
                remote + " \u2014 " + std::to_string(outcome.agents.size()) + " agents");
  return outcome;
}

}  // namespace velmiros::wire
