// The error of the VESK venv's look-ups and files: the package index, the upgrade marker and
// the host integration's installer.
#pragma once

#include <string>
#include <utility>

namespace velmiros::kernel {

// Network: the index could not be asked. HttpStatus: it answered with a failure status.
// InvalidAnswer: its body gives no release. Io: a file could not be written. NotInstalled: the
// venv has no Python. NotStarted: a child program could not run. Failed: it ran and failed.
enum class VeskVenvErrorKind {
  Network,
  HttpStatus,
  InvalidAnswer,
  Io,
  NotInstalled,
  NotStarted,
  Failed
};

struct VeskVenvError {
  VeskVenvErrorKind kind = VeskVenvErrorKind::Failed;
  std::string message;

  static VeskVenvError of(VeskVenvErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const VeskVenvError&) const = default;
};

}  // namespace velmiros::kernel
