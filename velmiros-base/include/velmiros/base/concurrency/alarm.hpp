// One process-wide timer thread for the deadlines of calls: an Alarm runs its action once at its
// time unless it is destroyed first. Calls that each started a thread to wait out their time
// limit share this one instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace velmiros::base {

// Now plus `wait`, saturated at the clock's end for waits too long to add.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::time_point::max() - now)) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + wait;
}

class Alarm {
 public:
  // `fire` runs on the timer thread at `when` (at once when that has passed); it must not block.
  Alarm(std::chrono::steady_clock::time_point when, std::function<void()> fire);
  // Cancels the alarm; when its action is running, waits for it to end.
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace velmiros::base
