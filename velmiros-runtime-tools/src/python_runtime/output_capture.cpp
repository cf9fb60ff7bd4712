// The capture of a Python child's output: standard output as trimmed lines and standard error as
// one text, both drained at once (a script that fills one pipe while the other is read never
// stalls), then the exit.
#include <cstring>
#include <utility>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_drain.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/python_runtime/python_runtime.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

const base::Logger& logger() {
  static const base::Logger log{"velmiros_runtime::python_runtime"};
  return log;
}

// What the daemon keeps of one run's output. A script that floods a stream for its whole time
// limit would otherwise grow the daemon without bound; past the cap the stream is read and
// dropped, as after a read error.
constexpr std::size_t kMaxStdoutBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxStderrBytes = 1024 * 1024;
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The line without the characters of the Unicode White_Space property at its end.
std::string trim_line_end(std::string_view line) {
  const std::string_view kept = text::trim_white_space(line);
  if (kept.empty()) return {};
  return std::string(
      line.substr(0, static_cast<std::size_t>(kept.data() - line.data()) + kept.size()));
}

// One output stream's lines, kept until the first line that cannot be (a read error, bytes that
// are not UTF-8, the cap); only standard output's end of keeping is logged.
struct KeptLines {
  bool is_stdout;
  std::size_t cap;
  bool keeping = true;
  std::size_t kept_bytes = 0;

  void stop_keeping(std::string_view why) {
    if (!keeping) return;
    keeping = false;
    if (is_stdout) logger().warn("Python stdout read error: " + std::string(why));
  }

  void take(std::string_view line, bool cut, ScriptOutput& output) {
    if (!keeping) return;
    if (cut || kept_bytes + line.size() > cap) {
      stop_keeping("output beyond " + std::to_string(cap) + " bytes");
      return;
    }
    if (!text::is_valid_utf8(line)) {
      stop_keeping(kInvalidUtf8);
      return;
    }
    kept_bytes += line.size();
    if (is_stdout) {
      output.stdout_lines.push_back(trim_line_end(line));
    } else {
      output.stderr_text += line;
    }
  }
};

}  // namespace

std::expected<std::optional<ScriptOutput>, PythonError> capture_child_output(
    base::RunningChild& child, std::chrono::steady_clock::time_point deadline,
    std::stop_token stop) {
  if (child.stdout_fd() < 0) {
    return std::unexpected(PythonError::of(PythonErrorKind::Io, "Failed to capture stdout"));
  }
  if (child.stderr_fd() < 0) {
    child.close_stdout();
    return std::unexpected(PythonError::of(PythonErrorKind::Io, "Failed to capture stderr"));
  }
  // A child that reads its input to the end is never left waiting for more.
  child.close_stdin();

  ScriptOutput output;
  KeptLines out_lines{true, kMaxStdoutBytes};
  KeptLines err_lines{false, kMaxStderrBytes};
  base::LineSplitter out(
      [&](std::string_view line, bool cut) { out_lines.take(line, cut, output); }, kMaxStdoutBytes);
  base::LineSplitter err(
      [&](std::string_view line, bool cut) { err_lines.take(line, cut, output); }, kMaxStderrBytes);
  const base::DrainSinks sinks{
      .on_stdout = [&](std::string_view bytes) { out.feed(bytes); },
      .on_stderr = [&](std::string_view bytes) { err.feed(bytes); },
      .on_stdout_error = [&](int error) { out_lines.stop_keeping(std::strerror(error)); }};
  if (base::drain_child_output(child, deadline, sinks, stop) != base::DrainEnd::Finished) {
    return std::optional<ScriptOutput>{};
  }
  out.finish();
  err.finish();
  child.close_stdout();
  child.close_stderr();

  output.exit_code = child.exit_code();
  if (!output.stderr_text.empty()) logger().debug("Python stderr: " + output.stderr_text);
  return std::optional<ScriptOutput>{std::move(output)};
}

}  // namespace velmiros::runtime
