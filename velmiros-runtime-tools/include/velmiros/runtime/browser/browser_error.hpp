// The error of the browser subsystem: finding and launching the browser, its DevTools
// connection, the page commands and the URL gate in front of the page. The message is the text
// a tool result or a log line shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::runtime::browser {

// InvalidInput: an argument or a request that does not fit. NotFound: no browser program, no
// browser to attach to, or no page in it. Refused: the session limit is reached. Stopped: the
// caller asked to stop first. Timeout: the browser did not answer in time. Peer: the browser
// or its DevTools side failed or answered an error. Io: a file, a child process or a socket of
// our own failed.
enum class BrowserErrorKind { InvalidInput, NotFound, Refused, Stopped, Timeout, Peer, Io };

struct BrowserError {
  BrowserErrorKind kind = BrowserErrorKind::Peer;
  std::string message;

  static BrowserError invalid_input(std::string message) {
    return {BrowserErrorKind::InvalidInput, std::move(message)};
  }
  static BrowserError not_found(std::string message) {
    return {BrowserErrorKind::NotFound, std::move(message)};
  }
  static BrowserError refused(std::string message) {
    return {BrowserErrorKind::Refused, std::move(message)};
  }
  static BrowserError stopped(std::string message) {
    return {BrowserErrorKind::Stopped, std::move(message)};
  }
  static BrowserError timeout(std::string message) {
    return {BrowserErrorKind::Timeout, std::move(message)};
  }
  static BrowserError peer(std::string message) {
    return {BrowserErrorKind::Peer, std::move(message)};
  }
  static BrowserError io(std::string message) { return {BrowserErrorKind::Io, std::move(message)}; }

  const std::string& text() const { return message; }
  bool operator==(const BrowserError&) const = default;
};

template <class T>
using BrowserResult = std::expected<T, BrowserError>;

}  // namespace velmiros::runtime::browser
