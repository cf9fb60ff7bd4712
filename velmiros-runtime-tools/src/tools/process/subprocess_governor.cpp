// The governed subprocess runner. The child starts under the system's process keeper (see
// base/child_process.hpp), so the kill after the wall-clock limit reaches every process it
// started, in its group or not. Each output stream has a reader thread of its own that blocks on
// its pipe and stops at the stream's cap; the calling thread waits for the child in steps of at
// most 500 ms up to the deadline, kills the tree at the deadline, then collects both readers.
#include "velmiros/runtime/tools/process/subprocess_governor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const base::Logger& logger() {
  static const base::Logger log("marlquin.resource_governance");
  return log;
}

constexpr std::size_t kReadChunk = 16'384;
constexpr milliseconds kWaitStep{500};

std::atomic<std::uint64_t> g_timeouts{0};
std::atomic<std::uint64_t> g_kills_after_timeout{0};
std::atomic<std::uint64_t> g_output_truncations{0};

std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

GovernError governed_failure(GovernError::Kind kind, std::string detail = {}) {
  return GovernError{kind, std::move(detail)};
}

// A blocking read end of its own for the reader, so the child's handle can drop its copy.
int take_read_end(int fd) {
  if (fd < 0) return -1;
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own >= 0) ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) & ~O_NONBLOCK);
  return own;
}

struct GovernedReader {
  std::future<CappedRead> result;
  std::thread thread;

  // A reader a failing run does not wait for finishes on its own: the child's tree is ended as
  // the run returns, which ends its stream.
  void leave() {
    if (thread.joinable()) thread.detach();
  }
  // The reader's bytes; an abnormal end (its exception) is none.
  std::optional<CappedRead> take() {
    std::optional<CappedRead> out;
    try {
      out = result.get();
    } catch (...) {
    }
    if (thread.joinable()) thread.join();
    return out;
  }
};

std::optional<GovernedReader> start_governed_reader(int fd, std::uint64_t cap) {
  std::packaged_task<CappedRead()> task([fd, cap] { return read_pipe_capped(fd, cap); });
  GovernedReader reader;
  reader.result = task.get_future();
  try {
    reader.thread = std::thread(std::move(task));
  } catch (const std::system_error&) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  return reader;
}

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  if (limit.count() <= 0) return now;
  if (limit >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace

std::string GovernError::message() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "failed to start the subprocess: " + detail;
    case Kind::WaitFailed:
      return "failed to wait for the subprocess: " + detail;
    case Kind::StdoutReaderFailed:
      return "the subprocess's standard output reader failed";
    case Kind::StderrReaderFailed:
      return "the subprocess's standard error reader failed";
  }
  return detail;
}

CappedRead read_pipe_capped(int fd, std::uint64_t cap) {
  CappedRead out;
  if (fd < 0) return out;
  auto buffer = std::make_unique<char[]>(kReadChunk);
  while (true) {
    ssize_t got = ::read(fd, buffer.get(), kReadChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end of the stream, or a read error, which ends it untruncated
    const auto size = static_cast<std::uint64_t>(got);
    if (out.bytes.size() >= cap) {
      out.truncated = true;
      break;
    }
    const std::uint64_t take = std::min<std::uint64_t>(cap - out.bytes.size(), size);
    out.bytes.append(buffer.get(), static_cast<std::size_t>(take));
    if (take < size) {
      out.truncated = true;
      break;
    }
  }
  ::close(fd);
  return out;
}

std::expected<GovernedOutput, GovernError> run_governed_subprocess(base::SpawnOptions command,
                                                                   const SubprocessLimits& limits) {
  command.stdin_from_null = true;
  auto spawned = base::RunningChild::spawn(command);
  if (!spawned)
    return std::unexpected(
        governed_failure(GovernError::Kind::SpawnFailed, spawned.error().code.message()));
  base::RunningChild& child = **spawned;

  const int out_fd = take_read_end(child.stdout_fd());
  const int err_fd = take_read_end(child.stderr_fd());
  child.close_stdout();
  child.close_stderr();
  auto out_reader = start_governed_reader(out_fd, limits.max_stdout_bytes);
  if (!out_reader) {
    if (err_fd >= 0) ::close(err_fd);
    return std::unexpected(governed_failure(GovernError::Kind::StdoutReaderFailed));
  }
  auto err_reader = start_governed_reader(err_fd, limits.max_stderr_bytes);
  if (!err_reader) {
    out_reader->leave();
    return std::unexpected(governed_failure(GovernError::Kind::StderrReaderFailed));
  }
  const auto deadline = deadline_after(limits.wall_clock_limit);
  const auto wait_failed = [&](int error) {
    out_reader->leave();
    err_reader->leave();
    return std::unexpected(governed_failure(GovernError::Kind::WaitFailed, os_error_text(error)));
  };

  GovernedOutput output;
  bool ended = false;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto step = std::min<Clock::duration>(deadline - now, kWaitStep);
    const auto wait_ms = std::chrono::duration_cast<milliseconds>(step).count();
    pollfd exit_record{child.exit_fd(), POLLIN, 0};
    if (::poll(&exit_record, 1, static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
      return wait_failed(errno);
    }
    if (child.try_reap()) {
      // A keeper that vanished took the child with it, and no exit status is left to read.
      auto code = child.exit_code();
      if (!code) return wait_failed(ECHILD);
      output.exit_code = *code;
      ended = true;
      break;
    }
  }
  if (!ended) {
    g_timeouts.fetch_add(1);
    logger().warn("subprocess wall-clock exceeded; killing child");
    // KILL to the child and everything below it; a failure is not reported, the wait follows.
    child.end_group(milliseconds(0));
    g_kills_after_timeout.fetch_add(1);
    if (!child.reaped()) return wait_failed(ECHILD);
    output.exit_code = 1;
    output.timed_out = true;
  }

  // Processes the child left behind may still hold its output open: they get until the
  // deadline, then the tree is ended and the streams close.
  const auto await_reader = [&](GovernedReader& reader) {
    if (reader.result.wait_until(deadline) != std::future_status::ready) {
      child.end_group(milliseconds(0));
      reader.result.wait();
    }
  };
  await_reader(*out_reader);
  auto out = out_reader->take();
  if (!out) {
    err_reader->leave();
    return std::unexpected(governed_failure(GovernError::Kind::StdoutReaderFailed));
  }
  await_reader(*err_reader);
  auto err = err_reader->take();
  if (!err) return std::unexpected(governed_failure(GovernError::Kind::StderrReaderFailed));

  output.stdout_bytes = std::move(out->bytes);
  output.stdout_truncated = out->truncated;
  output.stderr_bytes = std::move(err->bytes);
  output.stderr_truncated = err->truncated;
  if (output.stdout_truncated || output.stderr_truncated) g_output_truncations.fetch_add(1);
  return output;
}

SubprocessCounters subprocess_counters() {
  return {g_timeouts.load(), g_kills_after_timeout.load(), g_output_truncations.load()};
}

nlohmann::json subprocess_metrics_json() {
  const auto counters = subprocess_counters();
  return {{"subprocess_kills_after_timeout_total", counters.kills_after_timeout_total},
          {"subprocess_output_truncations_total", counters.output_truncations_total},
          {"subprocess_timeouts_total", counters.timeouts_total}};
}

}  // namespace velmiros::runtime::tools
