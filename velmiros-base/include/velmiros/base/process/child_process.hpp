// The one way the system runs a child process: started under a keeper process that holds every
// descendant of the child (a child subreaper, so nothing escapes through setsid or a double
// fork), in a process group of its own, with an environment built for it alone, its output
// captured up to a byte cap and a line-length cap, a time-out and a stop request that end the
// whole tree (TERM, then KILL after a grace period), and the child always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/wait.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/io_error.hpp"
#include "velmiros/base/process/child_fence.hpp"

namespace velmiros::base {

struct ChildOptions {
  // A path (anything with a slash), or a name looked up on the PATH of `environment` (or, when
  // that has none, on /usr/local/bin:/usr/bin:/bin).
  std::string program;
  std::vector<std::string> args;  // after the program name
  // The child's whole environment; nothing of this process's environment is passed on.
  EnvMap::Values environment;
  std::optional<std::filesystem::path> working_directory;
  // Written to the child's standard input, which is then closed; empty gives /dev/null.
  std::string stdin_data;

  // The child writes to this process's own standard output and error, and nothing is captured:
  // a service whose console lines belong on the daemon's console.
  bool share_output = false;
  // Per stream; output past the cap is read and dropped. Zero means no cap.
  std::size_t max_output_bytes = 1024 * 1024;
  // Longer lines are cut to this many bytes. Zero means no limit.
  std::size_t max_line_length = 0;

  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // kWaitForever: none
  std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
  std::stop_token stop;
  // Called with the child's pid right after the start, before any waiting.
  std::function<void(int pid)> on_start;
  // The caller owns everything the child starts (a tool run, a probe): when the child exits,
  // whatever it left running, in its group or not, is ended (TERM, then KILL after the grace
  // period). Off only for a child meant to leave a service running.
  bool end_group_at_exit = true;
  // Paths closed to the child and all it starts; none: the child sees what this process sees.
  std::optional<ChildFence> fence;
};

struct ChildResult {
  std::optional<int> exit_code;    // when the child exited
  std::optional<int> term_signal;  // when a signal ended it
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;  // a cap dropped some output
  bool stderr_truncated = false;
  // Every byte the child wrote to the stream, the dropped ones included.
  std::size_t stdout_total_bytes = 0;
  std::size_t stderr_total_bytes = 0;
  bool timed_out = false;  // the time-out ended the child's tree
  bool stopped = false;    // a stop request ended the child's tree
  // Writing stdin_data failed (the child closed its input before it took all of it); the rest
  // of the input was not sent.
  std::optional<std::error_code> stdin_error;

  bool success() const { return exit_code == 0; }
};

// Runs the child to its end on the calling thread. An error means it could not be started
// (program not found, a working folder that is missing or not a folder, pipes unavailable),
// and names the cause; everything after the start is in the result. When the child exits
// while processes it left behind still hold its output open, their output is read for a
// short while and then no longer waited for.
std::expected<ChildResult, IoError> run_child(const ChildOptions& options);

struct SpawnOptions {
  std::string program;  // as for ChildOptions
  std::vector<std::string> args;
  EnvMap::Values environment;
  std::optional<std::filesystem::path> working_directory;
  // The child reads the null device instead of a pipe; stdin_fd() is then -1.
  bool stdin_from_null = false;
  std::optional<ChildFence> fence;  // as for ChildOptions
};

// A child that runs on after the call that started it: under its keeper, in a process group of
// its own, with pipes on all three standard streams. The owner reads the two output
// descriptors itself, polls for the exit through exit_fd(), and ends the child's whole tree
// with end_group(). Destroying it ends whatever is left of the tree at once (KILL) and reaps
// it, so no process outlives its handle unnoticed. The methods may be called from several
// threads.
class RunningChild {
 public:
  static std::expected<std::unique_ptr<RunningChild>, IoError> spawn(const SpawnOptions& options);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  int pid() const { return pid_; }
  // Non-blocking read ends of standard output and standard error; -1 once closed.
  int stdout_fd() const;
  int stderr_fd() const;
  // Readable once the child has exited (then call try_reap); -1 once the tree was ended.
  int exit_fd() const;
  // Closes the parent's end of the child's standard input, so the child reads its end.
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Writes all of `data` to the child's standard input, waiting up to `timeout` for room in
  // the pipe.
  std::expected<void, IoError> write_stdin(std::string_view data,
                                           std::chrono::milliseconds timeout);

  // Reaps the child when it has exited; true once it is reaped (now or before).
  bool try_reap();
  bool reaped() const;
  std::optional<int> exit_code() const;

  // TERM to the child's whole tree, up to `grace` for it to be gone, then KILL to what is
  // left; everything is reaped. True when the KILL was needed.
  bool end_group(std::chrono::milliseconds grace);

 private:
  RunningChild() = default;
  void take_records_locked();
  bool end_locked(char what, std::chrono::milliseconds grace);

  mutable std::mutex mutex_;  // orders the reap against the ending of the tree
  int pid_ = -1;
  int keeper_pid_ = -1;
  int records_fd_ = -1;   // what the keeper reports
  int commands_fd_ = -1;  // what the keeper is told
  bool keeper_gone_ = false;
  bool tree_killed_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

}  // namespace velmiros::base
