// Child processes under a keeper. Every program is started by a small keeper process, forked
// from this one, that marks itself a child subreaper: whatever the program starts, even in a
// session of its own (setsid) or through a double fork, stays below the keeper, which ends the
// whole tree when told to (or when this process goes away) and reaps everything. The keeper
// runs only system calls after the fork, since other threads may have held locks at that
// moment. The parent talks to it through two pipes: records (the program's pid, a start
// failure, the program's exit status, the end of the tree) come back on one, commands (end the
// tree gracefully, kill it now, leave it) go out on the other. run_child waits in one poll loop
// over the output pipes, the record pipe and a pipe that a stop request writes to, so output,
// exit, time-out and stop are all seen at once.
#include "velmiros/base/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "child_keeper.hpp"
#include "velmiros/base/process/child_fence.hpp"

namespace velmiros::base {
namespace {

using keeper::Command;
using keeper::kEndTree;
using keeper::kExited;
using keeper::kKillTree;
using keeper::kLeaveTree;
using keeper::kStarted;
using keeper::kStartFailed;
using keeper::kTreeEnded;
using keeper::Record;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long output is still read after the child exited, for processes it left behind.
constexpr milliseconds kDrainAfterExit{200};
// The poll interval of the waits that have no descriptor to wait on.
constexpr milliseconds kExitPollTick{20};
// How long a keeper may take beyond the grace period to end its tree and exit.
constexpr milliseconds kKeeperMargin{5000};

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

// Writes the next part of the child's input; a child that closed its input ends the writing,
// and the write's error is kept in `failure`. SIGPIPE is held back for this thread around the
// write, and a pending one is consumed.
void feed(Fd& fd, std::string_view& remaining, std::optional<std::error_code>& failure) {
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
    if (written < 0) failure = std::error_code(error, std::generic_category());
    remaining = {};
  }
  if (remaining.empty()) fd.reset();
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The cause of a working folder that a child cannot start in, as errno; 0 when it can.
int working_folder_problem(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  if (::access(folder.c_str(), X_OK) != 0) return errno;
  return 0;
}

struct KeeperStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // null: stay
  int in_fd, out_fd, err_fd;      // -1 for standard input: /dev/null
  int status_fd, control_fd;      // the keeper's ends
  int fence_fd;                   // the ruleset the program applies to itself; -1: none
};

// The keeper forked from this process (when its own program is not at hand): the descriptors
// move to fixed places above the three streams, then down to where the keeper expects them.
// (Every copy lands at 10 or above, so no dup2 below copies a descriptor onto itself, which
// would keep its close-on-exec mark.)
[[noreturn]] void run_keeper(const KeeperStart& start) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  int in =
      ::fcntl(start.in_fd >= 0 ? start.in_fd : ::open("/dev/null", O_RDONLY), F_DUPFD_CLOEXEC, 10);
  int out = ::fcntl(start.out_fd, F_DUPFD_CLOEXEC, 10);
  int err = ::fcntl(start.err_fd, F_DUPFD_CLOEXEC, 10);
  int status = ::fcntl(start.status_fd, F_DUPFD_CLOEXEC, 10);
  int control = ::fcntl(start.control_fd, F_DUPFD_CLOEXEC, 10);
  const bool fenced = start.fence_fd >= 0;
  int fence = fenced ? ::fcntl(start.fence_fd, F_DUPFD_CLOEXEC, 10) : -1;
  if (in < 0 || out < 0 || err < 0 || status < 0 || control < 0 || (fenced && fence < 0)) {
    ::_exit(127);
  }
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::dup2(status, keeper::kStatusFd);
  ::dup2(control, keeper::kControlFd);
  if (fenced) ::dup2(fence, keeper::kFenceFd);
  keeper::keep(start.program, start.argv, start.envp, start.working_directory, fenced);
}

// ---- The parent's side. ----

namespace fs = std::filesystem;

// The keeper's own program: beside the running program (the daemon, an installed one among
// them), else in the build's apps folder beside the running program's folder (a test or a
// benchmark); empty when neither is there, and then each keeper is forked from this process.
const std::string& keeper_program() {
  static const std::string path = [] {
    constexpr const char* kName = "velmiros-child-keeper";
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::string();
    for (const fs::path& candidate :
         {self.parent_path() / kName, self.parent_path().parent_path() / "apps" / kName}) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::string();
  }();
  return path;
}

// A descriptor at 10 or above, so that no copy onto the keeper's places 0 to 5 overwrites
// another source first: `fd` itself when it already is, else a copy kept in `holder`.
int above_keeper_places(int fd, Fd& holder) {
  if (fd < 0 || fd >= 10) return fd;
  holder = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
  return holder.get();
}

// Starts the keeper's own program with posix_spawn, which does not copy this process's memory
// (a fork of a large daemon costs milliseconds of page tables); the pid, or the errno.
std::expected<pid_t, int> spawn_keeper_program(const KeeperStart& start,
                                               const std::vector<char*>& program_argv) {
  Fd held[6];
  const int sources[6] = {
      above_keeper_places(start.in_fd, held[0]),      above_keeper_places(start.out_fd, held[1]),
      above_keeper_places(start.err_fd, held[2]),     above_keeper_places(start.status_fd, held[3]),
      above_keeper_places(start.control_fd, held[4]), above_keeper_places(start.fence_fd, held[5])};
  for (int i = 0; i < 6; ++i) {
    if (sources[i] < 0 && !(i == 0 && start.in_fd < 0) && !(i == 5 && start.fence_fd < 0)) {
      return std::unexpected(errno);
    }
  }
  std::vector<char*> argv;
  argv.reserve(program_argv.size() + keeper::kFirstProgramArgument);
  argv.push_back(const_cast<char*>(keeper_program().c_str()));
  argv.push_back(const_cast<char*>(start.program));
  argv.push_back(const_cast<char*>(start.working_directory ? start.working_directory : ""));
  argv.push_back(const_cast<char*>(start.fence_fd >= 0 ? keeper::kFenced : keeper::kOpen));
  argv.insert(argv.end(), program_argv.begin(), program_argv.end());  // ends with its null

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (sources[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, sources[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  for (int place = 1; place < 6; ++place) {
    if (sources[place] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[place], place);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  // Every signal blocked from the start, and none left to a handler of this process.
  posix_spawnattr_setsigmask(&attributes, &all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int failure = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), start.envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return std::unexpected(failure);
  return pid;
}

// A started keeper: its pid, the program's pid and the parent's ends of the two pipes.
struct Keeper {
  pid_t keeper = -1;
  pid_t program = -1;
  Fd records;   // non-blocking
  Fd commands;  // blocking
};

void send_command(const Keeper& keeper, char what, std::chrono::milliseconds grace) {
  Command command{what, static_cast<std::int32_t>(std::min<long>(grace.count(), 1 << 30))};
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t written = ::write(keeper.commands.get(), &command, sizeof command);
  if (written < 0 && errno == EPIPE) {
    timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Reads the records that have arrived; false at end of file (the keeper has exited).
bool read_records(int fd, const std::function<void(const Record&)>& take) {
  while (true) {
    Record record;
    ssize_t got = ::read(fd, &record, sizeof record);
    if (got == sizeof record) {
      take(record);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

// Waits up to `limit` for the keeper to exit (its record pipe at end of file), taking the
// records on the way, then reaps it; past the limit the keeper and the program's group are
// killed, the keeper reaped all the same.
void finish_keeper(Keeper& keeper, std::chrono::milliseconds limit,
                   const std::function<void(const Record&)>& take) {
  const auto until = Clock::now() + limit;
  while (read_records(keeper.records.get(), take)) {
    auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      ::kill(-keeper.program, SIGKILL);
      ::kill(keeper.keeper, SIGKILL);
      break;
    }
    pollfd waiting{keeper.records.get(), POLLIN, 0};
    ::poll(&waiting, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
  }
  reap(keeper.keeper);
  keeper.keeper = -1;
}

// Starts the program under a keeper, with the given descriptors as its standard streams (-1
// for standard input: /dev/null). A failure names its real cause: a working folder that is
// missing or not a folder is reported as such, not as a missing program.
std::expected<Keeper, IoError> spawn_under_keeper(
    const std::string& resolved, const std::string& argv0, const std::vector<std::string>& args,
    const EnvMap::Values& environment,
    const std::optional<std::filesystem::path>& working_directory, int in_fd, int out_fd,
    int err_fd, const std::optional<ChildFence>& fence) {
  auto folder_error = [&]() -> std::optional<IoError> {
    if (!working_directory) return std::nullopt;
    if (int problem = working_folder_problem(*working_directory)) {
      return io_error_from_errno("chdir", working_directory->string(), problem);
    }
    return std::nullopt;
  };
  if (auto error = folder_error()) return std::unexpected(*error);

  auto records = make_pipe();
  if (!records) return std::unexpected(records.error());
  auto commands = make_pipe();
  if (!commands) return std::unexpected(commands.error());
  // Built here, where allocation is allowed; -1 on a kernel that offers no fence.
  Fd ruleset;
  if (fence) {
    auto built = build_child_fence(*fence);
    if (!built) return std::unexpected(built.error());
    ruleset = Fd(*built);
  }

  // Everything the keeper needs is built before the fork.
  std::vector<std::string> env_lines;
  env_lines.reserve(environment.size());
  for (const auto& [name, value] : environment) env_lines.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  const std::string folder = working_directory ? working_directory->string() : std::string();
  KeeperStart start{resolved.c_str(),
                    argv.data(),
                    envp.data(),
                    working_directory ? folder.c_str() : nullptr,
                    in_fd,
                    out_fd,
                    err_fd,
                    records->write.get(),
                    commands->read.get(),
                    ruleset.get()};

  pid_t keeper_pid = -1;
  if (!keeper_program().empty()) {
    auto spawned = spawn_keeper_program(start, argv);
    if (!spawned) return std::unexpected(io_error_from_errno("spawn", resolved, spawned.error()));
    keeper_pid = *spawned;
  } else {
    keeper_pid = ::fork();
    if (keeper_pid < 0) return std::unexpected(io_error_from_errno("fork", resolved, errno));
    if (keeper_pid == 0) run_keeper(start);
  }

  Keeper keeper;
  keeper.keeper = keeper_pid;
  ruleset.reset();
  records->write.reset();
  commands->read.reset();
  keeper.records = std::move(records->read);
  keeper.commands = std::move(commands->write);

  // The first record tells whether the program started; the keeper sends it at once.
  Record first;
  ssize_t got;
  while ((got = ::read(keeper.records.get(), &first, sizeof first)) < 0 && errno == EINTR) {
  }
  set_nonblocking(keeper.records.get());
  if (got != sizeof first || first.kind != kStarted) {
    reap(keeper_pid);
    // The folder may have gone between the check and the start; its error is the real cause.
    if (auto error = folder_error()) return std::unexpected(*error);
    int cause = got == sizeof first && first.kind == kStartFailed ? first.value : ECHILD;
    return std::unexpected(io_error_from_errno("spawn", resolved, cause));
  }
  keeper.program = first.value;
  return keeper;
}

// The pipes of one run: the program's output and error, its input when there is any, and the
// wake-up a stop request writes to.
struct RunPipes {
  Pipe out;
  Pipe err;
  std::optional<Pipe> in;
  Pipe wake;
};

std::expected<RunPipes, IoError> make_run_pipes(bool with_input) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  std::optional<Pipe> in_pipe;
  if (with_input) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    in_pipe = std::move(*made);
  }
  auto wake_pipe = make_pipe();
  if (!wake_pipe) return std::unexpected(wake_pipe.error());
  return RunPipes{std::move(*out_pipe), std::move(*err_pipe), std::move(in_pipe),
                  std::move(*wake_pipe)};
}

// The daemon's ends of the pipes, once the child holds its own, all without blocking.
struct RunStreams {
  Fd out;
  Fd err;
  Fd in;
};

RunStreams take_streams(RunPipes& pipes) {
  pipes.out.write.reset();
  pipes.err.write.reset();
  RunStreams streams{std::move(pipes.out.read), std::move(pipes.err.read), Fd()};
  if (pipes.in) {
    pipes.in->read.reset();
    streams.in = std::move(pipes.in->write);
    set_nonblocking(streams.in.get());
  }
  set_nonblocking(streams.out.get());
  set_nonblocking(streams.err.get());
  set_nonblocking(pipes.wake.read.get());
  set_nonblocking(pipes.wake.write.get());
  return streams;
}

// What the wait saw of the run: the program's status when the keeper reported it.
struct RunWait {
  std::optional<int> status;
  Capture stdout_capture;
  Capture stderr_capture;
};

// Feeds the input and drains the output until the program has exited and its output is read
// (or the drain time after its exit has passed), the stop is requested or the time-out ends.
void wait_for_program(const ChildOptions& options, Keeper& keeper, RunStreams& streams,
                      const Fd& wake, RunWait& run, ChildResult& result,
                      const std::function<void(const Record&)>& take) {
  std::string_view input = options.stdin_data;
  const bool forever = options.timeout == kWaitForever;
  const auto deadline = forever ? Clock::time_point::max() : Clock::now() + options.timeout;
  std::optional<Clock::time_point> exited_at;
  bool keeper_gone = false;
  auto& [out, err, in] = streams;
  while (true) {
    if (!keeper_gone && !read_records(keeper.records.get(), take)) keeper_gone = true;
    auto now = Clock::now();
    if (!exited_at && (run.status || keeper_gone)) exited_at = now;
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

    std::vector<pollfd> waiting;
    auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) waiting.push_back({fd.get(), events, 0});
    };
    watch(out, POLLIN);
    watch(err, POLLIN);
    watch(in, POLLOUT);
    if (!exited_at) {
      watch(wake, POLLIN);
      watch(keeper.records, POLLIN);
    }
    ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long>(wait.count(), 1)));

    drain(out, run.stdout_capture, options);
    drain(err, run.stderr_capture, options);
    if (in.open()) feed(in, input, result.stdin_error);
  }
}

void fill_result(ChildResult& result, RunWait& run) {
  const int final_status = run.status.value_or(SIGKILL);  // a keeper killed from outside
  if (WIFEXITED(final_status)) result.exit_code = WEXITSTATUS(final_status);
  if (WIFSIGNALED(final_status)) result.term_signal = WTERMSIG(final_status);
  result.stdout_text = std::move(run.stdout_capture.text);
  result.stderr_text = std::move(run.stderr_capture.text);
  result.stdout_total_bytes = run.stdout_capture.total;
  result.stderr_total_bytes = run.stderr_capture.total;
  result.stdout_truncated = run.stdout_capture.truncated;
  result.stderr_truncated = run.stderr_capture.truncated;
}

}  // namespace

std::expected<ChildResult, IoError> run_child(const ChildOptions& options) {
  auto program = find_program(options.program, options.environment);
  if (!program) return std::unexpected(io_error_from_errno("spawn", options.program, ENOENT));
  auto pipes = make_run_pipes(!options.stdin_data.empty());
  if (!pipes) return std::unexpected(pipes.error());

  auto spawned = spawn_under_keeper(
      *program, options.program, options.args, options.environment, options.working_directory,
      pipes->in ? pipes->in->read.get() : -1,
      options.share_output ? STDOUT_FILENO : pipes->out.write.get(),
      options.share_output ? STDERR_FILENO : pipes->err.write.get(), options.fence);
  if (!spawned) return std::unexpected(spawned.error());
  Keeper keeper = std::move(*spawned);
  const pid_t pid = keeper.program;
  if (options.on_start) options.on_start(pid);
  RunStreams streams = take_streams(*pipes);
  if (options.share_output) {
    // Nothing writes into these pipes: the wait watches the program alone.
    streams.out.reset();
    streams.err.reset();
  }

  std::stop_callback wake(options.stop, [fd = pipes->wake.write.get()] {
    char byte = 1;
    // A wake-up only: a full pipe already holds a pending wake-up.
    (void)::write(fd, &byte, 1);
  });

  ChildResult result;
  RunWait run;
  auto take = [&run](const Record& record) {
    if (record.kind == kExited) run.status = record.value;
  };
  wait_for_program(options, keeper, streams, pipes->wake.read, run, result, take);

  streams.in.reset();
  // The keeper ends the whole tree below it, also what left the program's process group or
  // session; only a child meant to leave a service running is left to the system.
  const bool end_tree = result.stopped || result.timed_out || options.end_group_at_exit;
  send_command(keeper, end_tree ? kEndTree : kLeaveTree, options.kill_grace);
  finish_keeper(keeper, options.kill_grace + kKeeperMargin, take);
  drain(streams.out, run.stdout_capture, options);
  drain(streams.err, run.stderr_capture, options);
  fill_result(result, run);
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

  auto spawned = spawn_under_keeper(*program, options.program, options.args, options.environment,
                                    options.working_directory,
                                    options.stdin_from_null ? -1 : in_pipe->read.get(),
                                    out_pipe->write.get(), err_pipe->write.get(), options.fence);
  if (!spawned) return std::unexpected(spawned.error());

  std::unique_ptr<RunningChild> child(new RunningChild());
  child->pid_ = spawned->program;
  child->keeper_pid_ = spawned->keeper;
  child->records_fd_ = spawned->records.release();
  child->commands_fd_ = spawned->commands.release();
  in_pipe->read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (options.stdin_from_null) {
    in_pipe->write.reset();
  } else {
    child->stdin_fd_ = in_pipe->write.release();
    set_nonblocking(child->stdin_fd_);
  }
  child->stdout_fd_ = out_pipe->read.release();
  child->stderr_fd_ = err_pipe->read.release();
  set_nonblocking(child->stdout_fd_);
  set_nonblocking(child->stderr_fd_);
  return child;
}

RunningChild::~RunningChild() {
  {
    std::lock_guard lock(mutex_);
    end_locked(kKillTree, milliseconds(0));
  }
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_, records_fd_, commands_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void RunningChild::take_records_locked() {
  if (keeper_gone_) return;
  bool open = read_records(records_fd_, [this](const Record& record) {
    if (record.kind == kExited && !reaped_) {
      reaped_ = true;
      if (WIFEXITED(record.value)) exit_code_ = WEXITSTATUS(record.value);
      if (WIFSIGNALED(record.value)) exit_code_ = 128 + WTERMSIG(record.value);
    }
    if (record.kind == kTreeEnded) tree_killed_ = record.value != 0;
  });
  if (!open) {
    keeper_gone_ = true;
    reaped_ = true;  // a keeper killed from outside took its program with it
  }
}

bool RunningChild::end_locked(char what, std::chrono::milliseconds grace) {
  if (keeper_pid_ < 0) return false;
  Keeper keeper;
  keeper.keeper = keeper_pid_;
  keeper.program = pid_;
  keeper.records = Fd(records_fd_);
  keeper.commands = Fd(commands_fd_);
  send_command(keeper, what, grace);
  tree_killed_ = false;
  finish_keeper(keeper, grace + kKeeperMargin, [this](const Record& record) {
    if (record.kind == kExited && !reaped_) {
      reaped_ = true;
      if (WIFEXITED(record.value)) exit_code_ = WEXITSTATUS(record.value);
      if (WIFSIGNALED(record.value)) exit_code_ = 128 + WTERMSIG(record.value);
    }
    if (record.kind == kTreeEnded) tree_killed_ = record.value != 0;
  });
  records_fd_ = keeper.records.release();
  commands_fd_ = keeper.commands.release();
  keeper_pid_ = -1;
  keeper_gone_ = true;
  reaped_ = true;
  return tree_killed_;
}

// Read under the lock: another thread may be closing them (end_group, close_stdout).
int RunningChild::stdout_fd() const {
  std::lock_guard lock(mutex_);
  return stdout_fd_;
}

int RunningChild::stderr_fd() const {
  std::lock_guard lock(mutex_);
  return stderr_fd_;
}

int RunningChild::exit_fd() const {
  std::lock_guard lock(mutex_);
  return records_fd_;
}

void RunningChild::close_stdin() {
  std::lock_guard lock(mutex_);
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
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
  take_records_locked();
  return reaped_;
}

bool RunningChild::reaped() const {
  std::lock_guard lock(mutex_);
  return reaped_;
}

std::optional<int> RunningChild::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool RunningChild::end_group(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  return end_locked(kEndTree, grace);
}

}  // namespace velmiros::base
