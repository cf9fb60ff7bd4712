// Reading a running child's two output streams together while waiting for its exit, so that a
// child that fills one pipe while the other is read never stalls; and cutting the bytes of a
// stream into lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmiros::base {

class RunningChild;

enum class DrainEnd {
  Finished,  // both streams ended (or were left after the exit) and the child was reaped
  Deadline,
  Stopped,
};

struct DrainSinks {
  std::function<void(std::string_view bytes)> on_stdout;  // each read as it comes
  std::function<void(std::string_view bytes)> on_stderr;
  // A read that failed (not an empty pipe); the stream is read no further.
  std::function<void(int error)> on_stdout_error;
};

// Drains until the child has exited and both streams have ended, the deadline passes, or a stop
// is requested. Processes the child left behind may hold its pipes open: after the exit, the
// streams are read for at most `after_exit` and then left.
DrainEnd drain_child_output(RunningChild& child, std::chrono::steady_clock::time_point deadline,
                            const DrainSinks& sinks, std::stop_token stop = {},
                            std::chrono::milliseconds after_exit = std::chrono::seconds(1));

// Cuts bytes into lines, each handed over with its "\n"; finish() hands over the last line,
// which has none. A line longer than `max_line` bytes is handed over cut at that length, marked,
// and the rest of it up to its "\n" is dropped.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view line, bool cut)>;
  LineSplitter(OnLine on_line, std::size_t max_line)
      : on_line_(std::move(on_line)), max_(max_line) {}

  void feed(std::string_view bytes);
  void finish();

 private:
  OnLine on_line_;
  std::size_t max_;
  std::string pending_;
  bool cut_ = false;  // the current line passed max_ and was handed over
};

}  // namespace velmiros::base
