// The error of the desktop shell's operations (the VESK runtime's set-up and library, updates,
// support files, analytics files, preferences, the embedded server and the commands). A
// command or route turns it into its reply; the message is the text that reply shows.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmiros::desktop {

// InvalidInput: a value from the window, a setting or a file does not fit. NotFound: what was
// asked for is not there. Io: a file or folder could not be read or written. Network: a peer
// could not be reached, or its transfer failed. Peer: a peer answered what cannot be used.
// Verification: a download or package failed its digest or signature check. Process: a child
// program failed or could not start. Unavailable: the daemon, its kernel or a desktop service
// is not there to ask.
enum class DesktopErrorKind {
  InvalidInput,
  NotFound,
  Io,
  Network,
  Peer,
  Verification,
  Process,
  Unavailable,
};

struct DesktopError {
  DesktopErrorKind kind = DesktopErrorKind::Io;
  std::string message;

  static DesktopError invalid_input(std::string message) {
    return {DesktopErrorKind::InvalidInput, std::move(message)};
  }
  static DesktopError not_found(std::string message) {
    return {DesktopErrorKind::NotFound, std::move(message)};
  }
  static DesktopError io(std::string message) { return {DesktopErrorKind::Io, std::move(message)}; }
  static DesktopError network(std::string message) {
    return {DesktopErrorKind::Network, std::move(message)};
  }
  static DesktopError peer(std::string message) {
    return {DesktopErrorKind::Peer, std::move(message)};
  }
  static DesktopError verification(std::string message) {
    return {DesktopErrorKind::Verification, std::move(message)};
  }
  static DesktopError process(std::string message) {
    return {DesktopErrorKind::Process, std::move(message)};
  }
  static DesktopError unavailable(std::string message) {
    return {DesktopErrorKind::Unavailable, std::move(message)};
  }

  // The same error with `prefix` in front of its message, as a caller names its step.
  DesktopError prefixed(std::string_view prefix) const {
    return {kind, std::string(prefix) + message};
  }

  const std::string& text() const { return message; }
  bool operator==(const DesktopError&) const = default;
};

template <class T>
using DesktopResult = std::expected<T, DesktopError>;

}  // namespace velmiros::desktop
