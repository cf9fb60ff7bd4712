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

#include "velmiros/base/process/child_fence.hpp"

namespace velmiros::base {
namespace {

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

// ---- The keeper's side: system calls only, no allocation, no locks. ----

constexpr int kStatusFd = 3;   // records to the parent
constexpr int kControlFd = 4;  // commands from the parent
constexpr int kFenceFd = 5;    // the program's fence, when it has one
constexpr int kMaxProcesses = 16384;
pid_t g_pids[kMaxProcesses];  // written only in the keeper (its own copy of the page)
pid_t g_parents[kMaxProcesses];
bool g_tree[kMaxProcesses];
pid_t g_members[kMaxProcesses + 1];

void keeper_send(std::int32_t kind, std::int32_t value) {
  Record record{kind, value};
  while (::write(kStatusFd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1'000'000L;
}

// Parses a decimal number at `text`, moving past it; -1 when there is none.
long read_number(const char*& text, const char* end) {
  long value = -1;
  while (text < end && *text >= '0' && *text <= '9') {
    value = (value < 0 ? 0 : value * 10) + (*text - '0');
    ++text;
  }
  return value;
}

// Sends `signal` to every process below the keeper, found through the parent links in /proc.
// Returns how many were signalled.
int signal_tree(int signal) {
  int count = 0;
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  char entries[8192];
  while (count < kMaxProcesses) {
    long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got && count < kMaxProcesses;) {
      const char* name = entries + at + 19;  // d_name of struct linux_dirent64
      unsigned short length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      at += length;
      const char* cursor = name;
      long pid = read_number(cursor, name + 16);
      if (pid <= 0 || *cursor != '\0') continue;
      char path[40] = "/proc/";
      char* write_at = path + 6;
      char digits[20];
      int n = 0;
      for (long v = pid; v > 0 && n < 20; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      while (n > 0) *write_at++ = digits[--n];
      std::memcpy(write_at, "/stat", 6);
      int stat = ::open(path, O_RDONLY | O_CLOEXEC);
      if (stat < 0) continue;
      char line[512];
      ssize_t size = ::read(stat, line, sizeof line - 1);
      ::close(stat);
      if (size <= 0) continue;
      // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
      const char* close_paren = nullptr;
      for (ssize_t i = 0; i < size; ++i) {
        if (line[i] == ')') close_paren = line + i;
      }
      if (close_paren == nullptr || close_paren + 4 >= line + size) continue;
      const char* parent_at = close_paren + 4;
      long parent = read_number(parent_at, line + size);
      g_pids[count] = static_cast<pid_t>(pid);
      g_parents[count] = static_cast<pid_t>(parent);
      g_tree[count] = false;
      ++count;
    }
  }
  ::close(dir);
  // The tree grows from the keeper through the parent links; `g_members` lists it.
  int members = 1;
  g_members[0] = ::getpid();
  bool grew = true;
  while (grew) {
    grew = false;
    for (int i = 0; i < count; ++i) {
      if (g_tree[i]) continue;
      for (int j = 0; j < members; ++j) {
        if (g_members[j] != g_parents[i]) continue;
        g_tree[i] = grew = true;
        g_members[members++] = g_pids[i];
        break;
      }
    }
  }
  int signalled = 0;
  for (int i = 1; i < members; ++i) {
    if (::kill(g_members[i], signal) == 0) ++signalled;
  }
  return signalled;
}

// Reaps every child that has ended, reporting the program's status; false once no child is
// left.
bool reap_children(pid_t program, bool& program_done) {
  while (true) {
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended == program && !program_done) {
      program_done = true;
      keeper_send(kExited, status);
    }
    if (ended > 0) continue;
    return !(ended < 0 && errno == ECHILD);
  }
}

void pause_ms(int signal_fd, int ms) {
  pollfd waiting{signal_fd, POLLIN, 0};
  ::poll(&waiting, 1, ms);
  signalfd_siginfo drained[8];
  while (::read(signal_fd, drained, sizeof drained) > 0) {
  }
}

[[noreturn]] void end_tree_and_exit(pid_t program, bool& program_done, int signal_fd,
                                    int grace_ms) {
  bool killed = false;
  if (grace_ms > 0 && reap_children(program, program_done)) {
    signal_tree(SIGTERM);
    const long until = now_ms() + grace_ms;
    while (reap_children(program, program_done) && now_ms() < until) pause_ms(signal_fd, 10);
  }
  // KILL cannot be caught; each round takes what was reparented since. The bound only covers
  // a process stuck in the kernel.
  const long until = now_ms() + 5000;
  while (reap_children(program, program_done) && now_ms() < until) {
    if (signal_tree(SIGKILL) > 0) killed = true;
    pause_ms(signal_fd, 10);
  }
  keeper_send(kTreeEnded, killed ? 1 : 0);
  ::_exit(0);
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

[[noreturn]] void run_keeper(const KeeperStart& start) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  ::setpgid(0, 0);  // out of the parent's group: a signal to it does not reach the keeper
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // The descriptors move to fixed places above the three streams, then down: standard
  // streams 0 to 2 for the program, 3 and 4 for the parent, everything else closed.
  // (Every copy lands at 10 or above, so no dup2 below copies a descriptor onto itself, which
  // would keep its close-on-exec mark.)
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
  ::dup2(status, kStatusFd);
  ::dup2(control, kControlFd);
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  if (fenced) {
    ::dup2(fence, kFenceFd);
    ::fcntl(kFenceFd, F_SETFD, FD_CLOEXEC);
  }
  const int first_closed = fenced ? kFenceFd + 1 : kFenceFd;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first_closed), ~0U, 0U) != 0) {
    for (int fd = first_closed; fd < 4096; ++fd) ::close(fd);
  }

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    keeper_send(kStartFailed, errno);
    ::_exit(127);
  }
  pid_t program = ::fork();
  if (program < 0) {
    keeper_send(kStartFailed, errno);
    ::_exit(127);
  }
  if (program == 0) {
    ::close(exec_pipe[0]);
    ::setpgid(0, 0);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    // The fence holds before the program runs a single instruction, and a fence that cannot
    // be applied keeps the program from starting.
    int failure = fenced ? apply_child_fence(kFenceFd) : 0;
    if (failure == 0 && start.working_directory != nullptr &&
        ::chdir(start.working_directory) != 0) {
      failure = errno;
    }
    if (failure == 0) {
      ::execve(start.program, start.argv, start.envp);
      failure = errno;
    }
    // Nothing more can be done here: a lost report shows as an exit with status 127.
    (void)::write(exec_pipe[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  // The streams are the program's: held here they would keep its output open past its end.
  for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  int failure = 0;
  ssize_t got;
  while ((got = ::read(exec_pipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  if (got == sizeof failure) {
    int ignored = 0;
    ::waitpid(program, &ignored, 0);
    keeper_send(kStartFailed, failure);
    ::_exit(127);
  }
  keeper_send(kStarted, program);

  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  int signal_fd = ::signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC);
  bool program_done = false;
  while (true) {
    reap_children(program, program_done);
    pollfd waiting[2] = {{kControlFd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    ::poll(waiting, signal_fd >= 0 ? 2 : 1, signal_fd >= 0 ? -1 : 20);
    if (signal_fd >= 0) pause_ms(signal_fd, 0);
    if ((waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    Command command;
    ssize_t read_bytes = ::read(kControlFd, &command, sizeof command);
    if (read_bytes < 0 && errno == EINTR) continue;
    // The parent gone (end of file) or a command: the tree never outlives its owner.
    if (read_bytes != sizeof command) command = {kKillTree, 0};
    if (command.what == kLeaveTree) ::_exit(0);
    end_tree_and_exit(program, program_done, signal_fd,
                      command.what == kEndTree ? command.grace_ms : 0);
  }
}

// ---- The parent's side. ----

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

  pid_t keeper_pid = ::fork();
  if (keeper_pid < 0) return std::unexpected(io_error_from_errno("fork", resolved, errno));
  if (keeper_pid == 0) run_keeper(start);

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
    if (in.open()) feed(in, input);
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

  auto spawned =
      spawn_under_keeper(*program, options.program, options.args, options.environment,
                         options.working_directory, pipes->in ? pipes->in->read.get() : -1,
                         pipes->out.write.get(), pipes->err.write.get(), options.fence);
  if (!spawned) return std::unexpected(spawned.error());
  Keeper keeper = std::move(*spawned);
  const pid_t pid = keeper.program;
  if (options.on_start) options.on_start(pid);
  RunStreams streams = take_streams(*pipes);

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
