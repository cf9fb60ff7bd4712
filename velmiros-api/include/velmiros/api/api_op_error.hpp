// The error of the API library's operations below the replies (checks of request values, the
// home's files, peers asked on a request's behalf). A handler turns it into its reply; the
// message is the text that reply shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::api {

// InvalidInput: a value from a request or a stored file does not fit. Io: a file of the home
// could not be read or written. Peer: a peer failed or answered what cannot be read.
enum class ApiOpErrorKind { InvalidInput, Io, Peer };

struct ApiOpError {
  ApiOpErrorKind kind = ApiOpErrorKind::InvalidInput;
  std::string message;

  static ApiOpError invalid_input(std::string message) {
    return {ApiOpErrorKind::InvalidInput, std::move(message)};
  }
  static ApiOpError io(std::string message) { return {ApiOpErrorKind::Io, std::move(message)}; }
  static ApiOpError peer(std::string message) { return {ApiOpErrorKind::Peer, std::move(message)}; }

  const std::string& text() const { return message; }
  bool operator==(const ApiOpError&) const = default;
};

template <class T>
using ApiOpResult = std::expected<T, ApiOpError>;

}  // namespace velmiros::api
