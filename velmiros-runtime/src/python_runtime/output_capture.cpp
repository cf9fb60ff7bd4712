// The capture of a Python child's output: standard output as trimmed lines and standard error as
// one text, both drained at once (a script that fills one pipe while the other is read never
// stalls), then the exit.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/python_runtime/python_runtime.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using Clock = std::chrono::steady_clock;

const base::Logger& logger() {
  static const base::Logger log{"velmiros_runtime::python_runtime"};
  return log;
}

constexpr std::size_t kReadBufferBytes = 8192;
// What the daemon keeps of one run's output. A script that floods a stream for its whole time
// limit would otherwise grow the daemon without bound; past the cap the stream is read and
// dropped, as after a read error.
constexpr std::size_t kMaxStdoutBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxStderrBytes = 1024 * 1024;
// Processes the script left behind may hold its pipes open after it exited; their output is
// waited for this long.
constexpr auto kAfterExitGrace = std::chrono::seconds(1);
// How often a wait looks at the stop request.
constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The line without the characters of the Unicode White_Space property at its end.
std::string trim_line_end(std::string_view line) {
  const std::string_view kept = text::trim_white_space(line);
  if (kept.empty()) return {};
  return std::string(
      line.substr(0, static_cast<std::size_t>(kept.data() - line.data()) + kept.size()));
}

// One output stream: the bytes of the line being read, and whether its lines are still kept.
struct Stream {
  int fd = -1;
  std::string pending;
  bool open = true;
  bool keeping = true;
  std::size_t kept_bytes = 0;
};

class Capture {
 public:
  Capture(Stream& out, Stream& err) : out_(out), err_(err) {}

  // Takes what `read` gave on one stream.
  void take(Stream& stream, std::string_view bytes) {
    std::size_t start = 0;
    while (start < bytes.size()) {
      const auto feed = bytes.find('\n', start);
      const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
      if (stream.keeping) stream.pending.append(bytes.substr(start, end - start));
      start = end;
      if (feed != std::string_view::npos) finish_line(stream);
    }
  }

  void finish_line(Stream& stream) {
    if (!stream.keeping) {
      stream.pending.clear();
      return;
    }
    const std::string line = std::exchange(stream.pending, {});
    if (!text::is_valid_utf8(line)) {
      stop_keeping(stream, kInvalidUtf8);
      return;
    }
    const std::size_t cap = &stream == &out_ ? kMaxStdoutBytes : kMaxStderrBytes;
    if (stream.kept_bytes + line.size() > cap) {
      stop_keeping(stream, "output beyond " + std::to_string(cap) + " bytes");
      return;
    }
    stream.kept_bytes += line.size();
    if (&stream == &out_) {
      output_.stdout_lines.push_back(trim_line_end(line));
    } else {
      output_.stderr_text += line;
    }
  }

  // A read error: the lines before it stay, the rest of the stream is not kept. Only standard
  // output's is logged.
  void stop_keeping(Stream& stream, std::string_view why) {
    if (!stream.keeping) return;
    stream.keeping = false;
    stream.pending.clear();
    if (&stream == &out_) logger().warn("Python stdout read error: " + std::string(why));
  }

  // Reads what the stream holds now; at its end the last line is taken and the stream closed.
  void read_some(Stream& stream, std::array<char, kReadBufferBytes>& buffer) {
    while (stream.open) {
      const ssize_t got = ::read(stream.fd, buffer.data(), buffer.size());
      if (got > 0) {
        take(stream, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0) stop_keeping(stream, std::strerror(errno));
      if (!stream.pending.empty()) finish_line(stream);  // the last line had no line feed
      stream.open = false;
    }
  }

  ScriptOutput& output() { return output_; }

 private:
  Stream& out_;
  Stream& err_;
  ScriptOutput output_;
};

}  // namespace

std::expected<std::optional<ScriptOutput>, PythonError> capture_child_output(
    base::RunningChild& child, Clock::time_point deadline, std::stop_token stop) {
  Stream out{.fd = child.stdout_fd()};
  if (out.fd < 0) {
    return std::unexpected(PythonError::of(PythonErrorKind::Io, "Failed to capture stdout"));
  }
  Stream err{.fd = child.stderr_fd()};
  if (err.fd < 0) {
    child.close_stdout();
    return std::unexpected(PythonError::of(PythonErrorKind::Io, "Failed to capture stderr"));
  }
  // A child that reads its input to the end is never left waiting for more.
  child.close_stdin();

  Capture capture(out, err);
  std::array<char, kReadBufferBytes> buffer{};
  std::optional<Clock::time_point> exited_at;
  while (true) {
    if (!exited_at && child.try_reap()) exited_at = Clock::now();
    const bool streams_done =
        (!out.open && !err.open) || (exited_at && Clock::now() - *exited_at >= kAfterExitGrace);
    if (exited_at && streams_done) break;
    const auto now = Clock::now();
    if (now >= deadline || stop.stop_requested()) return std::optional<ScriptOutput>{};

    std::vector<pollfd> waiting;
    if (out.open) waiting.push_back({out.fd, POLLIN, 0});
    if (err.open) waiting.push_back({err.fd, POLLIN, 0});
    const int exit_fd = child.exit_fd();
    if (!exited_at && exit_fd >= 0) waiting.push_back({exit_fd, POLLIN, 0});
    const auto left = std::min<Clock::duration>(deadline - now, kStopPoll);
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long long>(wait_ms, 1)));
    capture.read_some(out, buffer);
    capture.read_some(err, buffer);
  }
  child.close_stdout();
  child.close_stderr();

  ScriptOutput& output = capture.output();
  output.exit_code = child.exit_code();
  if (!output.stderr_text.empty()) logger().debug("Python stderr: " + output.stderr_text);
  return std::optional<ScriptOutput>{std::move(output)};
}

}  // namespace velmiros::runtime
