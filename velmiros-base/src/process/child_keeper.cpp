// The keeper of one child (see child_keeper.hpp): system calls only, no allocation, no locks.
#include "child_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velmiros/base/process/child_fence.hpp"

namespace velmiros::base {

int apply_child_fence(int ruleset_fd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace velmiros::base

namespace velmiros::base::keeper {
namespace {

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

}  // namespace

[[noreturn]] void keep(const char* program_path, char* const* argv, char* const* envp,
                       const char* working_directory, bool fenced) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  ::setpgid(0, 0);  // out of the parent's group: a signal to it does not reach the keeper
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  if (fenced) ::fcntl(kFenceFd, F_SETFD, FD_CLOEXEC);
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
    if (failure == 0 && working_directory != nullptr && ::chdir(working_directory) != 0) {
      failure = errno;
    }
    if (failure == 0) {
      ::execve(program_path, argv, envp);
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

}  // namespace velmiros::base::keeper
