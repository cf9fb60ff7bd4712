// A check's answer shared by the callers that ask within the same short moment: the first
// caller of a moment runs the check, the others of that moment get its answer. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmiros::api {

class SharedProbe {
 public:
  using Clock = std::chrono::steady_clock;
  // The moment: callers up to this long after a check began share its answer.
  static constexpr Clock::duration kMoment = std::chrono::milliseconds(1);

  // `check` answers true or false, or nothing when it could not look (the last answer
  // stands, and the next caller checks again). Before any answer, the answer is true.
  template <class Check>
  bool answer(Clock::time_point now, Check&& check) {
    const std::int64_t at = now.time_since_epoch().count();
    const std::int64_t began = began_.load(std::memory_order_acquire);
    if (began != kNever && at >= began && at - began < kMoment.count()) {
      return answer_.load(std::memory_order_acquire);
    }
    if (std::optional<bool> found = check()) {
      answer_.store(*found, std::memory_order_release);
      began_.store(at, std::memory_order_release);
    }
    return answer_.load(std::memory_order_acquire);
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  std::atomic<bool> answer_{true};
  std::atomic<std::int64_t> began_{kNever};
};

}  // namespace velmiros::api
