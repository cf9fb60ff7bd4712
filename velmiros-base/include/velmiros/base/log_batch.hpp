// Log lines of one thread held back and written out together.
#pragma once

#include <string>

namespace velmiros::base {

// While a batch lives on a thread, the trace, debug and info lines that thread logs are kept and
// written by flush() (or the destructor): one write to standard output and one to the log file
// for all of them, each line whole and unchanged. A warning or an error is written at once,
// after the lines held before it. A batch that grows past 64 KiB writes itself out. Meant for
// threads that log many small lines in quick turns (the network threads), which flush after
// each turn. Captures see every line as it is logged, as without a batch. Batches nest: an
// inner one writes out before the outer one takes over again.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  void flush();

 private:
  friend struct LogBatchAccess;
  LogBatch* outer_;
  std::string standard_output_;  // coloured when the settings say so
  std::string file_;             // the same lines without colour
};

}  // namespace velmiros::base
