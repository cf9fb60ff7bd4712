// Child processes on posix_spawn. The parent waits in one poll loop over the output pipes, a
// pidfd for the child's exit and a pipe that a stop request writes to, so output, exit, time-out
// and stop are all seen at once. The child's exit is first observed without reaping it
// (WNOWAIT): while it is a zombie its pid cannot be reused, so signalling its process group
// afterwards cannot hit a stranger.
#include "velmiros/base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

namespace velmiros::base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long output is still read after the child exited, for processes it left behind.
constexpr milliseconds kDrainAfterExit{200};
// The poll interval when the kernel offers no pidfd.
constexpr milliseconds kExitPollTick{20};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error_from_errno("pipe", "", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::optional<std::string> find_program(const std::string& program,
                                        const EnvMap::Values& environment) {
  if (program.find('/') != std::string::npos) return program;
  auto path_entry = environment.find("PATH");
  std::string_view path = path_entry != environment.end()
                              ? std::string_view(path_entry->second)
                              : std::string_view("/usr/local/bin:/usr/bin:/bin");
  while (true) {
    auto colon = path.find(':');
    std::string directory(path.substr(0, colon));
    if (directory.empty()) directory = ".";
    std::string candidate = directory + "/" + program;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

struct Capture {
  std::string text;
  std::size_t total = 0;
  std::size_t line_length = 0;
  bool truncated = false;
};

void capture(Capture& out, std::string_view data, const ChildOptions& options) {
  out.total += data.size();
  for (char c : data) {
    if (c != '\n' && options.max_line_length != 0 && out.line_length >= options.max_line_length) {
      out.truncated = true;
      continue;
    }
    out.line_length = c == '\n' ? 0 : out.line_length + 1;
    if (options.max_output_bytes != 0 && out.text.size() >= options.max_output_bytes) {
      out.truncated = true;
      continue;
    }
    out.text += c;
  }
}

// Reads what is available; closes the descriptor at end of file or on an error.
void drain(Fd& fd, Capture& out, const ChildOptions& options) {
  char buffer[16384];
  while (fd.open()) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      capture(out, std::string_view(buffer, static_cast<std::size_t>(got)), options);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == EAGAIN) {
      return;
    } else {
      fd.reset();
    }
  }
}

// Writes the next part of the child's input; a child that closed its input ends the writing.
// SIGPIPE is held back for this thread around the write, and a pending one is consumed.
void feed(Fd& fd, std::string_view& remaining) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t written =
      ::write(fd.get(), remaining.data(), std::min<std::size_t>(remaining.size(), 65536));
  int error = errno;
  if (written < 0 && error == EPIPE) {
    timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (written > 0) {
    remaining.remove_prefix(static_cast<std::size_t>(written));
  } else if (!(written < 0 && (error == EAGAIN || error == EINTR))) {
    remaining = {};
  }
  if (remaining.empty()) fd.reset();
}

// True once the child has exited; it stays a zombie until reap().
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits up to `limit` for the child to exit, without reaping it.
bool wait_exit(pid_t pid, int pidfd, milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!has_exited(pid)) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      pollfd waiting{pidfd, POLLIN, 0};
      ::poll(&waiting, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, kExitPollTick));
    }
  }
  return true;
}

// TERM to the whole group, KILL after the grace period to whatever is left of it.
void end_group(pid_t pid, int pidfd, milliseconds grace) {
  ::kill(-pid, SIGTERM);
  wait_exit(pid, pidfd, grace);
  ::kill(-pid, SIGKILL);
}

// Whether a live process other than `leader` is in the process group `group`. The exited
// leader itself stays a member until it is reaped, so the kernel cannot answer this; /proc can.
bool group_has_others(pid_t group, pid_t leader) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failed != std::errc() || end != name.data() + name.size() || pid == leader) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its end.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long parent = 0, process_group = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %ld %ld", &state, &parent,
                    &process_group) != 3) {
      continue;
    }
    if (process_group == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// For a leader that exited (not yet reaped): TERM to what is left of its group, KILL after the
// grace period to whatever still runs.
void end_rest_of_group(pid_t leader, milliseconds grace) {
  if (!group_has_others(leader, leader)) return;
  ::kill(-leader, SIGTERM);
  const auto until = Clock::now() + grace;
  while (Clock::now() < until && group_has_others(leader, leader)) {
    std::this_thread::sleep_for(kExitPollTick);
  }
  ::kill(-leader, SIGKILL);
}

// The cause of a working folder that a child cannot start in, as errno; 0 when it can.
int working_folder_problem(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  if (::access(folder.c_str(), X_OK) != 0) return errno;
  return 0;
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Starts the program in a process group of its own with the given descriptors as its standard
// streams (-1 for standard input: /dev/null). A failure names its real cause: a working folder
// that is missing or not a folder is reported as such, not as a missing program.
std::expected<pid_t, IoError> spawn_process(
    const std::string& resolved, const std::string& argv0, const std::vector<std::string>& args,
    const EnvMap::Values& environment,
    const std::optional<std::filesystem::path>& working_directory, int in_fd, int out_fd,
    int err_fd) {
  auto folder_error = [&]() -> std::optional<IoError> {
    if (!working_directory) return std::nullopt;
    if (int problem = working_folder_problem(*working_directory)) {
      return io_error_from_errno("chdir", working_directory->string(), problem);
    }
    return std::nullopt;
  };
  if (auto error = folder_error()) return std::unexpected(*error);

  SpawnResources spawn;
  // Every file action is checked: a failed one would start the child with the wrong streams.
  int action_failed = 0;
  auto action = [&](int result) {
    if (action_failed == 0) action_failed = result;
  };
  if (in_fd >= 0) {
    action(posix_spawn_file_actions_adddup2(&spawn.actions, in_fd, 0));
  } else {
    action(posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0));
  }
  action(posix_spawn_file_actions_adddup2(&spawn.actions, out_fd, 1));
  action(posix_spawn_file_actions_adddup2(&spawn.actions, err_fd, 2));
  if (working_directory) {
    action(posix_spawn_file_actions_addchdir_np(&spawn.actions, working_directory->c_str()));
  }
  // Descriptors opened elsewhere without close-on-exec must not leak into the child.
  action(posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3));
  if (action_failed != 0) {
    return std::unexpected(io_error_from_errno("spawn", resolved, action_failed));
  }

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setflags(&spawn.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  posix_spawnattr_setsigmask(&spawn.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all_signals);

  std::vector<std::string> env_lines;
  env_lines.reserve(environment.size());
  for (const auto& [name, value] : environment) env_lines.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, resolved.c_str(), &spawn.actions, &spawn.attributes,
                              argv.data(), envp.data());
  if (spawned != 0) {
    // The folder may have gone between the check and the start; its error is the real cause.
    if (auto error = folder_error()) return std::unexpected(*error);
    return std::unexpected(io_error_from_errno("spawn", resolved, spawned));
  }
  return pid;
}

}  // namespace

std::expected<ChildResult, IoError> run_child(const ChildOptions& options) {
  auto program = find_program(options.program, options.environment);
  if (!program) return std::unexpected(io_error_from_errno("spawn", options.program, ENOENT));

  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  std::optional<Pipe> in_pipe;
  if (!options.stdin_data.empty()) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    in_pipe = std::move(*made);
  }
  auto wake_pipe = make_pipe();
  if (!wake_pipe) return std::unexpected(wake_pipe.error());

  auto spawned = spawn_process(*program, options.program, options.args, options.environment,
                               options.working_directory, in_pipe ? in_pipe->read.get() : -1,
                               out_pipe->write.get(), err_pipe->write.get());
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  if (options.on_start) options.on_start(pid);

  out_pipe->write.reset();
  err_pipe->write.reset();
  Fd out = std::move(out_pipe->read);
  Fd err = std::move(err_pipe->read);
  Fd in;
  if (in_pipe) {
    in_pipe->read.reset();
    in = std::move(in_pipe->write);
    set_nonblocking(in.get());
  }
  set_nonblocking(out.get());
  set_nonblocking(err.get());
  set_nonblocking(wake_pipe->read.get());
  set_nonblocking(wake_pipe->write.get());
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::stop_callback wake(options.stop, [fd = wake_pipe->write.get()] {
    char byte = 1;
    (void)::write(fd, &byte, 1);
  });

  ChildResult result;
  Capture stdout_capture, stderr_capture;
  std::string_view input = options.stdin_data;
  const bool forever = options.timeout == kWaitForever;
  const auto deadline = forever ? Clock::time_point::max() : Clock::now() + options.timeout;
  std::optional<Clock::time_point> exited_at;

  while (true) {
    auto now = Clock::now();
    if (!exited_at && has_exited(pid)) exited_at = now;
    if (exited_at && ((!out.open() && !err.open()) || now - *exited_at >= kDrainAfterExit)) break;
    if (!exited_at && options.stop.stop_requested()) {
      result.stopped = true;
      break;
    }
    if (!exited_at && now >= deadline) {
      result.timed_out = true;
      break;
    }

    milliseconds wait = exited_at ? kDrainAfterExit : milliseconds(60'000);
    if (!forever && !exited_at) {
      wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
    }
    if (!exited_at && !pidfd.open()) wait = std::min(wait, kExitPollTick);

    std::vector<pollfd> waiting;
    auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) waiting.push_back({fd.get(), events, 0});
    };
    watch(out, POLLIN);
    watch(err, POLLIN);
    watch(in, POLLOUT);
    if (!exited_at) {
      watch(wake_pipe->read, POLLIN);
      watch(pidfd, POLLIN);
    }
    ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long>(wait.count(), 1)));

    drain(out, stdout_capture, options);
    drain(err, stderr_capture, options);
    if (in.open()) feed(in, input);
  }

  in.reset();
  if (result.stopped || result.timed_out) {
    end_group(pid, pidfd.get(), options.kill_grace);
  } else if (options.end_group_at_exit) {
    end_rest_of_group(pid, options.kill_grace);
  }
  int status = reap(pid);
  drain(out, stdout_capture, options);
  drain(err, stderr_capture, options);

  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.stdout_text = std::move(stdout_capture.text);
  result.stderr_text = std::move(stderr_capture.text);
  result.stdout_total_bytes = stdout_capture.total;
  result.stderr_total_bytes = stderr_capture.total;
  result.stdout_truncated = stdout_capture.truncated;
  result.stderr_truncated = stderr_capture.truncated;
  return result;
}

}  // namespace velmiros::base

namespace velmiros::base {

std::expected<std::unique_ptr<RunningChild>, IoError> RunningChild::spawn(
    const SpawnOptions& options) {
  auto program = find_program(options.program, options.environment);
  if (!program) return std::unexpected(io_error_from_errno("spawn", options.program, ENOENT));
  auto in_pipe = make_pipe();
  if (!in_pipe) return std::unexpected(in_pipe.error());
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  auto spawned = spawn_process(*program, options.program, options.args, options.environment,
                               options.working_directory, in_pipe->read.get(),
                               out_pipe->write.get(), err_pipe->write.get());
  if (!spawned) return std::unexpected(spawned.error());
  pid_t pid = *spawned;

  std::unique_ptr<RunningChild> child(new RunningChild());
  child->pid_ = pid;
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  in_pipe->read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  child->stdin_fd_ = in_pipe->write.release();
  child->stdout_fd_ = out_pipe->read.release();
  child->stderr_fd_ = err_pipe->read.release();
  set_nonblocking(child->stdin_fd_);
  set_nonblocking(child->stdout_fd_);
  set_nonblocking(child->stderr_fd_);
  return child;
}

RunningChild::~RunningChild() {
  {
    std::lock_guard lock(mutex_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      reap(pid_);
      reaped_ = true;
    }
  }
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_, pidfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void RunningChild::close_stdout() {
  std::lock_guard lock(mutex_);
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
}

void RunningChild::close_stderr() {
  std::lock_guard lock(mutex_);
  if (stderr_fd_ >= 0) ::close(std::exchange(stderr_fd_, -1));
}

std::expected<void, IoError> RunningChild::write_stdin(std::string_view data,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  std::expected<void, IoError> outcome;
  while (!data.empty()) {
    ssize_t written = ::write(stdin_fd_, data.data(), data.size());
    int error = errno;
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && error == EINTR) continue;
    if (written < 0 && error == EAGAIN) {
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        outcome = std::unexpected(io_error_from_errno("write", "", ETIMEDOUT));
        break;
      }
      pollfd waiting{stdin_fd_, POLLOUT, 0};
      ::poll(&waiting, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
      continue;
    }
    if (error == EPIPE) {
      timespec no_wait{};
      sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    outcome = std::unexpected(io_error_from_errno("write", "", written < 0 ? error : EIO));
    break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return outcome;
}

bool RunningChild::try_reap() {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  if (!has_exited(pid_)) return false;
  int status = reap(pid_);
  reaped_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit_code_ = 128 + WTERMSIG(status);
  return true;
}

bool RunningChild::reaped() const {
  std::lock_guard lock(mutex_);
  return reaped_;
}

std::optional<int> RunningChild::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool RunningChild::group_gone() const {
  return ::kill(-pid_, 0) != 0 && errno == ESRCH;
}

bool RunningChild::end_group(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    ::kill(-pid_, SIGTERM);
  }
  const auto until = Clock::now() + grace;
  while (true) {
    try_reap();
    if (group_gone()) return false;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(kExitPollTick);
  }
  {
    std::lock_guard lock(mutex_);
    ::kill(-pid_, SIGKILL);
  }
  // KILL cannot be caught; the bound only covers a child stuck in the kernel.
  const auto reap_until = Clock::now() + std::chrono::seconds(5);
  while (!try_reap() && Clock::now() < reap_until) std::this_thread::sleep_for(kExitPollTick);
  return true;
}

}  // namespace velmiros::base
