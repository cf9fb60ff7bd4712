// When the log last wrote to standard output, for a program that wants its own lines to stand
// after the log's (the daemon's sign-in address on a terminal).
#pragma once

#include <chrono>

namespace velmiros::base {

// The time of the log's last write to standard output; the clock's epoch before the first.
std::chrono::steady_clock::time_point last_log_output();

}  // namespace velmiros::base
