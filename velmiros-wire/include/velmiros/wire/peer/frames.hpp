// The frames on a peer connection and their authentication: plain frames (a 4-byte big-endian
// length and one JSON message) during the handshake, authenticated frames (the JSON followed by
// the 64 hex digits of its HMAC-SHA256 under the connection's key) afterwards; the HMAC
// primitives and the cache of handshake nonces seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmiros/wire/peer/peer_stream.hpp"
#include "velmiros/wire/wire_error.hpp"
#include "velmiros/wire/wire_message.hpp"

namespace velmiros::wire {

inline constexpr std::uint32_t kMaxMessageSize = 16 * 1024 * 1024;
// Before the other side has proven the shared secret, a frame may hold a handshake and no more.
inline constexpr std::uint32_t kMaxUnauthenticatedSize = 256 * 1024;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kHmacHexLength = 64;
inline constexpr std::uint32_t kMinAuthenticatedLength = 66;
inline constexpr std::chrono::seconds kNonceWindow{300};
// Nonces remembered at most; past it the oldest are forgotten first.
inline constexpr std::size_t kMaxNoncesKept = 100000;

std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// Constant time over the length; a tag of another length is false at once.
bool verify_hmac(std::string_view key, std::string_view data, std::string_view tag);
std::string derive_connection_key(std::string_view secret, std::string_view initiator_nonce,
                                  std::string_view responder_nonce);
// A fresh version-4 UUID, lower case with hyphens.
std::string new_nonce();

class NonceTracker {
 public:
  // Records the nonce; a handshake failure when it was seen within the window.
  std::expected<void, WireError> check(std::string_view nonce);

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> seen_;
};

// How long the rest of a frame may take once its first byte came, and how long a write may.
inline constexpr std::chrono::seconds kFrameBodyTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};

// `wait_until` bounds the wait for the frame's first byte (none: until the stop request).
std::expected<WireMessage, WireError> read_message(PeerStream& stream, std::uint32_t max_size,
                                                   std::chrono::steady_clock::time_point wait_until,
                                                   const std::stop_token& stop);
std::expected<void, WireError> write_message(PeerStream& stream, const WireMessage& message);
std::expected<WireMessage, WireError> read_authenticated_message(
    PeerStream& stream, std::string_view key, std::chrono::steady_clock::time_point wait_until,
    const std::stop_token& stop);
std::expected<void, WireError> write_authenticated_message(PeerStream& stream,
                                                           const WireMessage& message,
                                                           std::string_view key);

}  // namespace velmiros::wire
