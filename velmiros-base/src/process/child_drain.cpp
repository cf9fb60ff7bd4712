// The drain of a running child's output streams and the line splitter.
#include "velmiros/base/process/child_drain.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "velmiros/base/process/child_process.hpp"

namespace velmiros::base {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the stop request.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// The callbacks are borrowed from the caller's sinks, so those must outlive the drain; a null
// `on_error` means a failed read on that stream goes unreported.
struct Stream {
  int fd = -1;
  const std::function<void(std::string_view)>* sink = nullptr;
  const std::function<void(int)>* on_error = nullptr;
  bool open = true;
};

// Reads until the pipe is empty, so the descriptor has to be non-blocking: otherwise the last read
// would wait and hold up the deadline and stop checks.
void read_available(Stream& stream) {
  std::array<char, 8192> buffer{};
  while (stream.open) {
    const ssize_t got = ::read(stream.fd, buffer.data(), buffer.size());
    if (got > 0) {
      if (*stream.sink)
        (*stream.sink)(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of file and a real read error both close the stream, but only the error is reported.
    if (got < 0 && stream.on_error && *stream.on_error) (*stream.on_error)(errno);
    stream.open = false;
  }
}

}  // namespace

DrainEnd drain_child_output(RunningChild& child, Clock::time_point deadline,
                            const DrainSinks& sinks, std::stop_token stop,
                            std::chrono::milliseconds after_exit) {
  Stream out{child.stdout_fd(), &sinks.on_stdout, &sinks.on_stdout_error};
  Stream err{child.stderr_fd(), &sinks.on_stderr, nullptr};
  out.open = out.fd >= 0;
  err.open = err.fd >= 0;
  std::optional<Clock::time_point> exited_at;
  while (true) {
    if (!exited_at && child.try_reap()) exited_at = Clock::now();
    // A process the child started may hold the pipes open after the child's exit, so the wait for
    // end of file is limited to `after_exit` from then.
    const bool streams_done =
        (!out.open && !err.open) || (exited_at && Clock::now() - *exited_at >= after_exit);
    // Tested before the stop request and the deadline, so a child that is already done counts as
    // finished even when either has come.
    if (exited_at && streams_done) return DrainEnd::Finished;
    const auto now = Clock::now();
    if (stop.stop_requested()) return DrainEnd::Stopped;
    if (now >= deadline) return DrainEnd::Deadline;

    std::vector<pollfd> waiting;
    if (out.open) waiting.push_back({out.fd, POLLIN, 0});
    if (err.open) waiting.push_back({err.fd, POLLIN, 0});
    const int exit_fd = child.exit_fd();
    if (!exited_at && exit_fd >= 0) waiting.push_back({exit_fd, POLLIN, 0});
    const auto left = std::min<Clock::duration>(deadline - now, kStopPoll);
    // Rounded up: 0.4 ms left waits 1 ms instead of spinning on a zero timeout.
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long long>(wait_ms, 1)));
    read_available(out);
    read_available(err);
  }
}

// The newline is passed on with its line and counts towards `max_`. With `max_` 4, "abcdef\ngh"
// gives "abcd" marked as cut, drops the rest up to the newline and keeps "gh" pending for the next
// call.
void LineSplitter::feed(std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto feed = bytes.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
    if (!cut_) pending_.append(bytes.substr(start, end - start));
    start = end;
    if (!cut_ && max_ > 0 && pending_.size() > max_) {
      pending_.resize(max_);
      on_line_(pending_, true);
      pending_.clear();
      cut_ = true;
    }
    if (feed != std::string_view::npos) {
      if (!cut_) on_line_(pending_, false);
      pending_.clear();
      cut_ = false;
    }
  }
}

// Hands over a last line that had no newline; the tail of a cut line was already dropped.
void LineSplitter::finish() {
  if (!pending_.empty() && !cut_) on_line_(pending_, false);
  pending_.clear();
  cut_ = false;
}

}  // namespace velmiros::base
