// The error of the agent-to-agent client and its record readers. The message is the text a tool
// result, a route answer or a log line shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::runtime::a2a {

// Transport: the request got no answer (refused by the URL gate, or failed on the way).
// Peer: the peer answered a failure status or a JSON-RPC error. Invalid: an answer or a record
// that cannot be read as what it should be.
enum class A2aErrorKind { Transport, Peer, Invalid };

struct A2aError {
  A2aErrorKind kind = A2aErrorKind::Invalid;
  std::string message;

  static A2aError transport(std::string message) {
    return {A2aErrorKind::Transport, std::move(message)};
  }
  static A2aError peer(std::string message) { return {A2aErrorKind::Peer, std::move(message)}; }
  static A2aError invalid(std::string message) {
    return {A2aErrorKind::Invalid, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const A2aError&) const = default;
};

template <class T>
using A2aResult = std::expected<T, A2aError>;

}  // namespace velmiros::runtime::a2a
