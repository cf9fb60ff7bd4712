// The error of the peer protocol: a failed read or write, a message that does not decode, a
// refused handshake, a closed connection, an oversized frame or another protocol version.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velmiros::wire {

enum class WireErrorKind {
  Io,
  Json,
  HandshakeFailed,
  ConnectionClosed,
  MessageTooLarge,
  VersionMismatch
};

struct WireError {
  WireErrorKind kind = WireErrorKind::Io;
  std::string text;                     // Io, Json, HandshakeFailed
  std::uint32_t first = 0, second = 0;  // size and max; local and remote

  static WireError io(std::string text) { return {WireErrorKind::Io, std::move(text)}; }
  static WireError json(std::string text) { return {WireErrorKind::Json, std::move(text)}; }
  static WireError handshake(std::string text) {
    return {WireErrorKind::HandshakeFailed, std::move(text)};
  }
  std::string display() const;
};

}  // namespace velmiros::wire
