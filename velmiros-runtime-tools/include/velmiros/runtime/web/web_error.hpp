// The error of the web subsystem: the URL gate, the search providers and the page fetch. The
// message is the text the web tools answer.
#pragma once

#include <string>
#include <utility>

namespace velmiros::runtime::web {

// InvalidUrl: not an http(s) URL, or one that cannot be read. Blocked: the host is restricted
// or resolves to a refused address. Unresolvable: the host has no address. MissingSetting: an
// API key or a provider URL is not set. InvalidInput: an argument does not fit (a header, a
// search category). Transport: the request failed or its answer was too large. Status: the
// provider answered with a status that is no success. Parse: its answer could not be read.
// NoResults: the search found nothing.
enum class WebErrorKind {
  InvalidUrl,
  Blocked,
  Unresolvable,
  MissingSetting,
  InvalidInput,
  Transport,
  Status,
  Parse,
  NoResults
};

struct WebError {
  WebErrorKind kind = WebErrorKind::InvalidUrl;
  std::string message;

  static WebError of(WebErrorKind kind, std::string message) { return {kind, std::move(message)}; }

  const std::string& text() const { return message; }
  bool operator==(const WebError&) const = default;
};

}  // namespace velmiros::runtime::web
