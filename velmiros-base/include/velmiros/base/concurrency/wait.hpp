// What the blocking primitives of this library share: the reasons a wait ends without its
// result, and the one wait loop that honours both a time-out and a stop request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <stop_token>

namespace velmiros::base {

enum class WaitError {
  closed,     // the other side closed or went away
  timed_out,  // the time-out passed
  stopped,    // the stop token was triggered
  full,       // try_send on a full channel
  empty,      // try_recv on an empty channel
  lagged,     // a broadcast receiver fell behind and lost values
};

// A time-out that never passes; only a stop request (or the result) ends such a wait.
inline constexpr std::chrono::milliseconds kWaitForever = std::chrono::milliseconds::max();

// Waits on `cv` with `lock` held until ready() is true (nullopt), the time-out passes
// (timed_out) or a stop is requested (stopped). ready() is checked first, so a result that is
// already there wins over a stop request.
template <class Lock, class Ready>
std::optional<WaitError> wait_ready(std::condition_variable_any& cv, Lock& lock,
                                    const std::stop_token& stop, std::chrono::milliseconds timeout,
                                    Ready ready) {
  bool done;
  if (timeout == kWaitForever) {
    done = cv.wait(lock, stop, ready);
  } else {
    done = cv.wait_until(lock, stop, std::chrono::steady_clock::now() + timeout, ready);
  }
  if (done) return std::nullopt;
  return stop.stop_requested() ? WaitError::stopped : WaitError::timed_out;
}

}  // namespace velmiros::base
