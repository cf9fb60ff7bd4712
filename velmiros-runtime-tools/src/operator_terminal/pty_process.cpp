// forkpty and the master side of the operator terminal's shells.
#include "velmiros/runtime/operator_terminal/pty_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace velmiros::runtime::operator_terminal {
namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

// A poll slice short enough that a stop request is seen promptly.
constexpr std::chrono::milliseconds kPollSlice{100};
constexpr std::chrono::milliseconds kHangupGrace{500};

}  // namespace

std::optional<std::filesystem::path> find_program_on(std::string_view path_value,
                                                     std::string_view name) {
  std::size_t at = 0;
  while (at <= path_value.size()) {
    std::size_t colon = path_value.find(':', at);
    if (colon == std::string_view::npos) colon = path_value.size();
    std::string_view dir = path_value.substr(at, colon - at);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    at = colon + 1;
  }
  return std::nullopt;
}

TerminalResult<std::unique_ptr<PtyProcess>> PtyProcess::start(const PtyOptions& options) {
  // Everything the child needs is made before the fork: after it only exec-safe calls run.
  std::vector<std::string> argv_text{options.program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.working_directory.string();

  struct winsize size {};
  size.ws_col = options.cols;
  size.ws_row = options.rows;
  int master = -1;
  // A pipe closed on exec tells the parent whether the exec happened.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0)
    return std::unexpected(TerminalError::io("openpty failed: pipe: " + errno_text(errno)));
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    const int error = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::unexpected(TerminalError::io("openpty failed: " + errno_text(error)));
  }
  if (pid == 0) {
    ::close(status_pipe[0]);
    // The daemon may ignore or block signals; the shell starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    // The shell gets the terminal and nothing else of the daemon's: its sockets (the listener,
    // other clients' connections) and files opened without close-on-exec close at the exec.
    if (::syscall(SYS_close_range, 3U, ~0U, static_cast<unsigned>(CLOSE_RANGE_CLOEXEC)) != 0) {
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != status_pipe[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int error = errno;
      // Failing, the parent sees a start and then the exit status 127.
      (void)!::write(status_pipe[1], &error, sizeof error);
      ::_exit(127);
    }
    ::execve(options.program.c_str(), argv.data(), envp.data());
    int error = errno;
    // As above.
    (void)!::write(status_pipe[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  std::unique_ptr<PtyProcess> process(new PtyProcess());
  process->master_fd_ = master;
  process->pid_ = pid;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  if (got == sizeof child_error) {
    process->close();
    return std::unexpected(TerminalError::io("spawn shell failed: exec " + options.program + ": " +
                                             errno_text(child_error)));
  }
  return process;
}

PtyProcess::~PtyProcess() {
  close();
  // Closed only here, once no reader can be using the descriptor any more.
  if (master_fd_ >= 0) ::close(master_fd_);
}

TerminalResult<std::size_t> PtyProcess::read(std::span<char> buffer,
                                             std::chrono::milliseconds timeout,
                                             std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const int fd = master_fd_;  // set once at the start, closed only by the destructor
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // Linux reports EIO on the master once no process holds the terminal open any more.
    if (n == 0 || (n < 0 && errno == EIO))
      return std::unexpected(TerminalError::closed(std::string("end of stream")));
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return std::unexpected(TerminalError::io(errno_text(errno)));
    if (stop.stop_requested()) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    struct pollfd p {
      fd, POLLIN, 0
    };
    ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
  }
}

TerminalResult<void> PtyProcess::write_all(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (master_fd_ < 0) return std::unexpected(TerminalError::closed(std::string("terminal closed")));
  std::size_t done = 0;
  int waits = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waits++ < 50) {
      // A shell that reads nothing fills the terminal's input buffer; give it a short while.
      struct pollfd p {
        master_fd_, POLLOUT, 0
      };
      ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
      continue;
    }
    return std::unexpected(TerminalError::io(errno_text(n < 0 ? errno : EIO)));
  }
  return {};
}

TerminalResult<void> PtyProcess::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(mutex_);
  if (master_fd_ < 0) return std::unexpected(TerminalError::closed(std::string("terminal closed")));
  struct winsize size {};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(master_fd_, TIOCSWINSZ, &size) != 0)
    return std::unexpected(TerminalError::io(errno_text(errno)));
  return {};
}

bool PtyProcess::running() {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return r == 0;
}

void PtyProcess::close() {
  std::lock_guard lock(mutex_);
  if (pid_ > 0 && !reaped_) {
    // The shell leads its own session and group: everything it started goes with it.
    ::kill(-pid_, SIGHUP);
    ::kill(pid_, SIGHUP);
    const auto until = std::chrono::steady_clock::now() + kHangupGrace;
    while (!reaped_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace velmiros::runtime::operator_terminal
