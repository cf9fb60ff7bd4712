// The error of device pairing and of push notifications to paired devices.
#pragma once

#include <string>
#include <utility>

namespace velmiros::kernel {

// Disabled: pairing is switched off. Busy: too many requests are pending. InvalidToken: no
// pending request holds the token. Expired: the token's request ran out. DeviceLimit: the
// paired-device limit is reached. NotFound: no paired device has the id. Internal: no token
// could be drawn. Push: the push provider could not be reached, refused or is not known.
enum class PairingErrorKind {
  Disabled,
  Busy,
  InvalidToken,
  Expired,
  DeviceLimit,
  NotFound,
  Internal,
  Push
};

struct PairingError {
  PairingErrorKind kind = PairingErrorKind::Internal;
  std::string message;

  static PairingError of(PairingErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }
  static PairingError push(std::string message) {
    return {PairingErrorKind::Push, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const PairingError&) const = default;
};

}  // namespace velmiros::kernel
