// The error of a failed driver call. Its text is what callers log, classify and show.
#pragma once

#include <cstdint>
#include <string>

namespace velmiros::runtime {

struct LlmError {
  enum class Kind : std::uint8_t {
    Http,                  // transport failure, or a client that could not be built
    Api,                   // an error answer; status 0: refused before any request was sent
    RateLimited,           // carries the wait the provider asked for
    Parse,                 // an answer that could not be read
    MissingApiKey,         // a key or setting is missing; the message says what to set
    Overloaded,            // carries the wait the provider asked for
    AuthenticationFailed,  // the provider refused the credentials
    ModelNotFound,
  };

  Kind kind = Kind::Http;
  // The text of every kind except RateLimited and Overloaded; the message of Api.
  std::string message;
  std::uint16_t status = 0;          // Api
  std::uint64_t retry_after_ms = 0;  // RateLimited, Overloaded

  static LlmError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static LlmError api(std::uint16_t status, std::string message) {
    return {Kind::Api, std::move(message), status};
  }
  static LlmError rate_limited(std::uint64_t retry_after_ms) {
    return {Kind::RateLimited, {}, 0, retry_after_ms};
  }
  static LlmError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static LlmError missing_api_key(std::string text) {
    return {Kind::MissingApiKey, std::move(text)};
  }
  static LlmError overloaded(std::uint64_t retry_after_ms) {
    return {Kind::Overloaded, {}, 0, retry_after_ms};
  }
  static LlmError authentication_failed(std::string text) {
    return {Kind::AuthenticationFailed, std::move(text)};
  }
  static LlmError model_not_found(std::string text) {
    return {Kind::ModelNotFound, std::move(text)};
  }

  bool is_rate_limited_or_overloaded() const {
    return kind == Kind::RateLimited || kind == Kind::Overloaded;
  }

  // "HTTP error: ...", "API error (429): ...", "Rate limited, retry after 500ms", ...
  std::string text() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;
};

}  // namespace velmiros::runtime
