// The error of the program library in the home: its files, the paths into it, its curated
// catalogue and the programs run from it.
#pragma once

#include <string>
#include <utility>

namespace velmiros::kernel {

// Io: a folder or file could not be made, read or written. NotFound: the library, a program or
// a folder in it is not there. Refused: a path leads outside the library. InvalidInput: a
// catalogue entry or a frame does not read. Internal: the job store refused a job, or no agent
// can own one. NotStarted, TimedOut, Stopped: a program could not be started, went past its
// limit or was stopped.
enum class VeskLibraryErrorKind {
  Io,
  NotFound,
  Refused,
  InvalidInput,
  Internal,
  NotStarted,
  TimedOut,
  Stopped
};

struct VeskLibraryError {
  VeskLibraryErrorKind kind = VeskLibraryErrorKind::Io;
  std::string message;

  static VeskLibraryError of(VeskLibraryErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const VeskLibraryError&) const = default;
};

}  // namespace velmiros::kernel
