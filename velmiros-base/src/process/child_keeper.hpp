// The keeper of one child: a small process that starts the program, marks itself a child
// subreaper so that whatever the program starts stays below it, reports to its parent and ends
// the whole tree when told to (or when the parent goes away). It runs only system calls, so
// that it may run right after a fork of a threaded process; it also runs as a program of its
// own (velmiros-child-keeper), which the daemon starts with posix_spawn instead of copying
// itself with fork.
#pragma once

#include <cstdint>

namespace velmiros::base::keeper {

// Records from the keeper: the program started (its pid), could not start (errno), exited
// (its wait status), and the tree was ended (1 when KILL was needed).
enum RecordKind : std::int32_t { kStarted = 1, kStartFailed = 2, kExited = 3, kTreeEnded = 4 };
struct Record {
  std::int32_t kind = 0;
  std::int32_t value = 0;
};
// Commands to the keeper: one byte and a grace period in milliseconds.
constexpr char kEndTree = 'E';    // TERM to the tree, KILL after the grace period, then exit
constexpr char kKillTree = 'K';   // KILL to the tree now, then exit
constexpr char kLeaveTree = 'L';  // exit at once, leaving what runs to the system
struct Command {
  char what = 0;
  std::int32_t grace_ms = 0;
};

// Where the keeper finds its descriptors: 0 to 2 are the program's standard streams.
constexpr int kStatusFd = 3;   // records to the parent
constexpr int kControlFd = 4;  // commands from the parent
constexpr int kFenceFd = 5;    // the program's fence, when it has one

// The keeper's arguments when it runs as a program of its own: the program's path, its
// working folder ("" to stay), kFenced or kOpen, then the program's whole argument vector.
// The keeper's environment is the program's.
inline constexpr char kFenced[] = "fenced";
inline constexpr char kOpen[] = "open";
inline constexpr int kFirstProgramArgument = 4;

// Runs the keeper with its descriptors in place (every other one is closed here): starts the
// program and keeps its tree until told to end it. Never returns.
[[noreturn]] void keep(const char* program, char* const* argv, char* const* envp,
                       const char* working_directory, bool fenced);

}  // namespace velmiros::base::keeper
