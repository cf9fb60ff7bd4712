// The error of the API library's operations below the replies (checks of request values, the
// home's files, peers asked on a request's behalf). A handler turns it into its reply; the
// message is the text that reply shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::api {

// InvalidInput: a value from a request or a stored file does not fit. Io: a file of the home
// or a socket could not be read, written or opened. Peer: a peer failed or answered what cannot
// be read. NotFound: what the request names does not exist. NotRunning: a service the operation
// needs (the kernel, the channel bridge) does not run. Closed: the connection is closed or gone.
// Timeout: a wait ran out.
enum class ApiOpErrorKind { InvalidInput, Io, Peer, NotFound, NotRunning, Closed, Timeout };

struct ApiOpError {
  ApiOpErrorKind kind = ApiOpErrorKind::InvalidInput;
  std::string message;

  static ApiOpError invalid_input(std::string message) {
    return {ApiOpErrorKind::InvalidInput, std::move(message)};
  }
  static ApiOpError io(std::string message) { return {ApiOpErrorKind::Io, std::move(message)}; }
  static ApiOpError peer(std::string message) { return {ApiOpErrorKind::Peer, std::move(message)}; }
  static ApiOpError not_found(std::string message) {
    return {ApiOpErrorKind::NotFound, std::move(message)};
  }
  static ApiOpError not_running(std::string message) {
    return {ApiOpErrorKind::NotRunning, std::move(message)};
  }
  static ApiOpError closed(std::string message) {
    return {ApiOpErrorKind::Closed, std::move(message)};
  }
  static ApiOpError timeout(std::string message) {
    return {ApiOpErrorKind::Timeout, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const ApiOpError&) const = default;
};

template <class T>
using ApiOpResult = std::expected<T, ApiOpError>;

}  // namespace velmiros::api
