// The error of setting a provider up outside a driver call: the device login's first request
// and the file of custom models. The message is the text the provider routes answer.
#pragma once

#include <string>
#include <utility>

namespace velmiros::runtime {

// Request: the request to the login site failed. Status: the site answered with a status that
// is no success. Parse: its answer could not be read. Io: the custom models file could not be
// written.
enum class ProviderSetupErrorKind { Request, Status, Parse, Io };

struct ProviderSetupError {
  ProviderSetupErrorKind kind = ProviderSetupErrorKind::Request;
  std::string message;

  static ProviderSetupError of(ProviderSetupErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const ProviderSetupError&) const = default;
};

}  // namespace velmiros::runtime
