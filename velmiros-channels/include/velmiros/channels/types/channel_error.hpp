// The error of the channel library: an adapter that could not start, send or stop, a link to a
// platform that failed, what a platform sent that could not be read, or a cipher, a signature
// or a key that did not work out. The message is the text the adapter logs or answers.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::channels {

// Malformed: a payload, frame, token, address or key text that does not read. Crypto: a
// cipher, signature or key operation failed, or a signature did not verify. InvalidInput: a
// recipient, message, content or argument given to the adapter does not fit. Config: a setting
// or credential of the adapter is missing or unusable. Connect: the platform could not be
// reached (name, connection, TLS, a link not open). Timeout: a wait for the platform ran out.
// Closed: the link was closed by the peer or by a stop. Peer: the platform answered with an
// error, a refusal or a failed login. NotFound: the agent, session or file asked for does not
// exist. Refused: the host turned the sender or the request down (access, quota, shutdown).
// Failed: an operation of the host (an agent turn, a command) failed.
enum class ChannelErrorKind {
  Malformed,
  Crypto,
  InvalidInput,
  Config,
  Connect,
  Timeout,
  Closed,
  Peer,
  NotFound,
  Refused,
  Failed,
};

struct ChannelError {
  ChannelErrorKind kind = ChannelErrorKind::Malformed;
  std::string message;

  static ChannelError malformed(std::string message) {
    return {ChannelErrorKind::Malformed, std::move(message)};
  }
  static ChannelError crypto(std::string message) {
    return {ChannelErrorKind::Crypto, std::move(message)};
  }
  static ChannelError invalid_input(std::string message) {
    return {ChannelErrorKind::InvalidInput, std::move(message)};
  }
  static ChannelError config(std::string message) {
    return {ChannelErrorKind::Config, std::move(message)};
  }
  static ChannelError connect(std::string message) {
    return {ChannelErrorKind::Connect, std::move(message)};
  }
  static ChannelError timeout(std::string message) {
    return {ChannelErrorKind::Timeout, std::move(message)};
  }
  static ChannelError closed(std::string message) {
    return {ChannelErrorKind::Closed, std::move(message)};
  }
  static ChannelError peer(std::string message) {
    return {ChannelErrorKind::Peer, std::move(message)};
  }

  static ChannelError not_found(std::string message) {
    return {ChannelErrorKind::NotFound, std::move(message)};
  }
  static ChannelError refused(std::string message) {
    return {ChannelErrorKind::Refused, std::move(message)};
  }
  static ChannelError failed(std::string message) {
    return {ChannelErrorKind::Failed, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const ChannelError&) const = default;
};

template <class T>
using ChannelResult = std::expected<T, ChannelError>;

}  // namespace velmiros::channels
