// Log lines of one thread held back and written out together.
#pragma once

#include <cstdint>
#include <string>

namespace velmiros::base {

// While a batch lives on a thread, the trace, debug and info lines that thread logs are kept and
// written by flush() (or the destructor): one write to standard output and one to the log file
// for all of them, each line whole and unchanged. hand_over() gives them to the log's writer
// thread instead, which writes them in the order batches were handed over, soon after, without
// the calling thread waiting for the files. flush() returns once everything the batch held or
// handed over is written. A warning or an error is written at once, after the lines held or
// handed over before it. A batch that grows past 64 KiB hands itself over. Meant for threads
// that log many small lines in quick turns (the network threads), which hand over after each
// turn. Captures see every line as it is logged, as without a batch. Batches nest: an inner
// one writes out before the outer one takes over again.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  void flush();
  void hand_over();
  // Hands over what the batch holds, as hand_over() does, and lets the batch end without
  // waiting for the writer thread to have written what it handed over (for a thread that goes
  // on with other work at once; the lines are written soon after all the same).
  void let_go();

 private:
  friend struct LogBatchAccess;
  LogBatch* outer_;
  std::uint64_t handed_ = 0;     // the writer's number of the last lines handed over
  std::string standard_output_;  // coloured when the settings say so
  std::string file_;             // the same lines without colour
  std::string events_;           // events after those lines, not yet formatted
};

// Hands the lines the calling thread's batch holds to the log's writer thread (as hand_over()
// does); nothing when no batch lives on the thread. For code about to wait (a network exchange,
// a tool run) on a thread that may hold lines back.
void hand_over_thread_log_lines();

}  // namespace velmiros::base
