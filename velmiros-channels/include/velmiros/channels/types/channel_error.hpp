// The error of the channel library's readers and its crypto: what a platform sent could not be
// read, or a cipher, a signature or a key did not work out. The message is the text the adapter
// logs or answers.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::channels {

// Malformed: a payload, frame, token, address or key text that does not read. Crypto: a
// cipher, signature or key operation failed, or a signature did not verify.
enum class ChannelErrorKind { Malformed, Crypto };

struct ChannelError {
  ChannelErrorKind kind = ChannelErrorKind::Malformed;
  std::string message;

  static ChannelError malformed(std::string message) {
    return {ChannelErrorKind::Malformed, std::move(message)};
  }
  static ChannelError crypto(std::string message) {
    return {ChannelErrorKind::Crypto, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const ChannelError&) const = default;
};

}  // namespace velmiros::channels
