// The pace of lines to a chat server: a burst, then one line per interval, so that the
// server's flood control neither delays nor disconnects a bot that writes a long answer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace velmiros::channels {

class LinePacer {
 public:
  using Clock = std::chrono::steady_clock;

  LinePacer(std::size_t burst, std::chrono::milliseconds interval)
      : burst_(std::max<std::size_t>(burst, 1)),
        interval_(interval),
        tokens_(static_cast<double>(burst_)) {}

  // Whether a line may go now; taking one uses it up.
  bool take() {
    auto now = Clock::now();
    if (interval_.count() > 0) {
      tokens_ = std::min<double>(static_cast<double>(burst_),
                                 tokens_ + std::chrono::duration<double>(now - last_) / interval_);
    } else {
      tokens_ = static_cast<double>(burst_);
    }
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  std::size_t burst_;
  std::chrono::milliseconds interval_;
  double tokens_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace velmiros::channels
