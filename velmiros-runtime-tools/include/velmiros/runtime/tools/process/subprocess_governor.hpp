// The governed subprocess runner: one child run to its end under a wall-clock limit and a byte
// cap on each of its two output streams, both read on threads of their own from the start.
// Timeouts, kills after a timeout and truncated outputs are counted process-wide for the
// status report.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/process/child_process.hpp"

namespace velmiros::runtime::tools {

struct SubprocessLimits {
  std::uint64_t max_stdout_bytes = 8'388'608;
  std::uint64_t max_stderr_bytes = 2'097'152;
  // Counted from just after the child and its two readers have started.
  std::chrono::nanoseconds wall_clock_limit = std::chrono::seconds(120);
};

struct GovernedOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The child's exit status; 128 + the signal when a signal ended it; 1 when the runner's kill
  // after the limit ended it.
  std::int32_t exit_code = 0;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;
};

struct GovernError {
  enum class Kind { SpawnFailed, WaitFailed, StdoutReaderFailed, StderrReaderFailed };
  Kind kind = Kind::SpawnFailed;
  // The OS error's description (SpawnFailed, WaitFailed); empty for the reader failures.
  std::string detail;

  std::string message() const;
};

// The command as the caller prepared it; its standard input is the null device and its two
// output streams are pipes, whatever the caller set. Blocks until the child has ended and both
// readers have finished. The child runs in a tree of its own: the kill after the limit ends
// everything it started too, and processes it leaves behind holding its output are ended once
// the limit has passed, so that the collection cannot wait forever.
std::expected<GovernedOutput, GovernError> run_governed_subprocess(base::SpawnOptions command,
                                                                   const SubprocessLimits& limits);

struct CappedRead {
  std::string bytes;
  bool truncated = false;
};

// Reads the pipe (blocking) until its end or until `cap` bytes are kept; more bytes after the
// cap mark the read truncated and end it. Closes `fd` before returning; -1 reads as an empty,
// untruncated stream.
CappedRead read_pipe_capped(int fd, std::uint64_t cap);

struct SubprocessCounters {
  std::uint64_t timeouts_total = 0;
  std::uint64_t kills_after_timeout_total = 0;
  std::uint64_t output_truncations_total = 0;
};
SubprocessCounters subprocess_counters();
// {"subprocess_kills_after_timeout_total", "subprocess_output_truncations_total",
//  "subprocess_timeouts_total"}, for the status report.
nlohmann::json subprocess_metrics_json();

}  // namespace velmiros::runtime::tools
