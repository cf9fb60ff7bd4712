// Frame reading and writing, HMAC-SHA256 and the nonce cache.
#include "velmiros/wire/peer/frames.hpp"

#include <algorithm>
#include <array>

#include "velmiros/base/crypto/sha256.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::wire {
namespace {

// Turns wire messages into length-prefixed frames on a PeerStream and back, and supplies the HMAC
// and nonce checks that guard them. Both readers go through read_frame_body, which handles
// deadlines and the size limit, and then decode the JSON; the authenticated one first splits off
// the trailing tag and verifies it. Both writers encode, prepend the length through with_length
// and send the frame with one write_all. Failures come back as WireError values. The only state
// kept between calls is NonceTracker's map, which is guarded by its own mutex.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A plain char may be negative, and shifting it would then index outside the table. Byte 0xAF
    // gives "af".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// An end of stream before a frame starts becomes ConnectionClosed, so callers can tell an ordinary
// close from a failure. Everything else, time-outs and stop requests included, becomes Io and
// differs only in its text.
WireError from_stream(const StreamError& error, bool inside_frame) {
  if (error.kind == StreamFailure::Closed && !inside_frame) {
    return {WireErrorKind::ConnectionClosed, ""};
  }
  return WireError::io(error.text);
}

std::expected<std::string, WireError> read_frame_body(
    PeerStream& stream, std::uint32_t max_size, std::chrono::steady_clock::time_point wait_until,
    const std::stop_token& stop) {
  std::array<char, 4> head{};
  // The first byte is read alone, so that an idle connection may wait until `wait_until` without
  // using up the time allowed for a frame's body.
  if (auto got = stream.read_exact(head.data(), 1, wait_until, stop); !got) {
    return std::unexpected(from_stream(got.error(), false));
  }
  // A frame once begun has a bounded time to arrive whole, but never beyond the caller's own
  // deadline: one byte must not turn a short handshake wait into a long one.
  const auto body_deadline =
      std::min(wait_until, std::chrono::steady_clock::now() + kFrameBodyTimeout);
  if (auto got = stream.read_exact(head.data() + 1, 3, body_deadline, stop); !got) {
    return std::unexpected(from_stream(got.error(), got.error().kind != StreamFailure::Closed));
  }
  // Each byte passes through uint8_t so that a value of 0x80 or more is not sign-extended over the
  // higher bits. Bytes 00 00 01 02 give 258.
  const std::uint32_t length =
      (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
      (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint32_t(std::uint8_t(head[3]));
  // The length is judged before any memory is taken for the body.
  if (length > max_size) {
    return std::unexpected(WireError{WireErrorKind::MessageTooLarge, "", length, max_size});
  }
  std::string body(length, '\0');
  if (auto got = stream.read_exact(body.data(), length, body_deadline, stop); !got) {
    return std::unexpected(WireError::io(got.error().text));
  }
  return body;
}

// `total` is the number of bytes after the prefix, tag included. A 200-byte JSON with its 64-digit
// tag has total 264, sent as 00 00 01 08.
std::string with_length(std::string_view payload, std::size_t total) {
  std::string out;
  out.reserve(4 + payload.size());
  out.push_back(static_cast<char>((total >> 24) & 0xFF));
  out.push_back(static_cast<char>((total >> 16) & 0xFF));
  out.push_back(static_cast<char>((total >> 8) & 0xFF));
  out.push_back(static_cast<char>(total & 0xFF));
  out.append(payload);
  return out;
}

}  // namespace

std::string WireError::display() const {
  switch (kind) {
    case WireErrorKind::Io:
      return "IO error: " + text;
    case WireErrorKind::Json:
      return "JSON error: " + text;
    case WireErrorKind::HandshakeFailed:
      return "Handshake failed: " + text;
    case WireErrorKind::ConnectionClosed:
      return "Connection closed";
    case WireErrorKind::MessageTooLarge:
      return "Message too large: " + std::to_string(first) + " bytes (max " +
             std::to_string(second) + ")";
    case WireErrorKind::VersionMismatch:
      return "Protocol version mismatch: local=" + std::to_string(first) +
             ", remote=" + std::to_string(second);
  }
  return text;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex(base::hmac_sha256(key, data));
}

bool verify_hmac(std::string_view key, std::string_view data, std::string_view tag) {
  const std::string expected = hmac_sha256_hex(key, data);
  if (tag.size() != expected.size()) return false;
  // volatile makes the compiler carry out each update, so the loop cannot stop at the first
  // differing character and reveal its position through timing.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff = diff | static_cast<unsigned char>(expected[i] ^ tag[i]);
  }
  return diff == 0;
}

// Both sides must pass the initiator's nonce first; swapped nonces yield another key and every
// later tag fails. The key is the 64-character hex text itself, not the 32 bytes it encodes.
std::string derive_connection_key(std::string_view secret, std::string_view initiator_nonce,
                                  std::string_view responder_nonce) {
  return hmac_sha256_hex(secret, std::string(initiator_nonce) + std::string(responder_nonce));
}

std::string new_nonce() {
  return base::to_string(base::new_uuid_v4());
}

std::expected<void, WireError> NonceTracker::check(std::string_view nonce) {
  const auto now = std::chrono::steady_clock::now();
  // One lock spans the lookup and the insertion, so two connections presenting the same nonce at
  // once cannot both pass.
  std::lock_guard lock(mutex_);
  // Expired entries go first, so a nonce found below is less than 300 seconds old. A refused
  // repeat leaves the stored time as it was.
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= kNonceWindow; });
  if (seen_.contains(nonce)) {
    return std::unexpected(
        WireError::handshake("Nonce replay detected: " +
                             std::string(nonce.substr(0, text::floor_char_boundary(nonce, 16)))));
  }
  if (seen_.size() >= kMaxNoncesKept) {
    // The map is ordered by nonce, not by age, so finding the oldest entry takes a full scan; this
    // happens only when the map is full.
    auto oldest = std::ranges::min_element(
        seen_, [](const auto& a, const auto& b) { return a.second < b.second; });
    seen_.erase(oldest);
  }
  seen_.emplace(std::string(nonce), now);
  return {};
}

std::expected<WireMessage, WireError> read_message(PeerStream& stream, std::uint32_t max_size,
                                                   std::chrono::steady_clock::time_point wait_until,
                                                   const std::stop_token& stop) {
  auto body = read_frame_body(stream, max_size, wait_until, stop);
  if (!body) return std::unexpected(body.error());
  auto message = decode_wire_message(*body);
  if (!message) return std::unexpected(message.error());
  return std::move(*message);
}

std::expected<void, WireError> write_message(PeerStream& stream, const WireMessage& message) {
  const std::string json = encode_wire_message(message);
  if (auto sent = stream.write_all(with_length(json, json.size()), kWriteTimeout); !sent) {
    return std::unexpected(WireError::io(sent.error().text));
  }
  return {};
}

std::expected<WireMessage, WireError> read_authenticated_message(
    PeerStream& stream, std::string_view key, std::chrono::steady_clock::time_point wait_until,
    const std::stop_token& stop) {
  // The limit covers the tag too, so the JSON may hold at most 16 MiB less 64 bytes.
  auto body = read_frame_body(stream, kMaxMessageSize, wait_until, stop);
  if (!body) return std::unexpected(body.error());
  // 66 is the 64-digit tag plus two bytes, the length of the shortest JSON object, "{}". This
  // check also keeps the subtraction below from wrapping around.
  if (body->size() < kMinAuthenticatedLength) {
    return std::unexpected(WireError::handshake("Message too short for authenticated frame"));
  }
  const std::string_view all(*body);
  const std::string_view json = all.substr(0, all.size() - kHmacHexLength);
  const std::string_view tag = all.substr(all.size() - kHmacHexLength);
  if (!text::is_valid_utf8(tag))
    return std::unexpected(WireError::handshake("Invalid HMAC encoding"));
  // The tag is checked over the bytes as received, before decoding, so the JSON parser never sees
  // a body whose tag does not match.
  if (!verify_hmac(key, json, tag)) {
    return std::unexpected(WireError::handshake(
        "Per-message HMAC verification failed \u2014 message tampered or forged"));
  }
  auto message = decode_wire_message(json);
  if (!message) return std::unexpected(message.error());
  return std::move(*message);
}

std::expected<void, WireError> write_authenticated_message(PeerStream& stream,
                                                           const WireMessage& message,
                                                           std::string_view key) {
  std::string json = encode_wire_message(message);
  // The tag covers the exact encoded bytes that are sent, not the length prefix; encoding the
  // message again for sending could break the match.
  const std::string tag = hmac_sha256_hex(key, json);
  const std::size_t total = json.size() + tag.size();
  json += tag;
  if (auto sent = stream.write_all(with_length(json, total), kWriteTimeout); !sent) {
    return std::unexpected(WireError::io(sent.error().text));
  }
  return {};
}

}  // namespace velmiros::wire
