// The wait of a receive loop between connection attempts: 1, 2, 4, ... units, at most 60, and
// back to 1 once a connection opened. Log lines write it in whole units with "s".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "velmiros/channels/types/adapter_http.hpp"

namespace velmiros::channels {

class ReconnectBackoff {
 public:
  explicit ReconnectBackoff(std::chrono::milliseconds unit) : unit_(unit) {}

  std::string text() const { return std::to_string(units_) + "s"; }
  // Waits the current back-off, ending at once on a stop request (then false), and doubles it.
  bool wait(std::stop_token stop) {
    bool waited = pause_unless_stopped(unit_ * units_, std::move(stop));
    units_ = std::min<std::int64_t>(units_ * 2, kMaxUnits);
    return waited;
  }
  void reset() { units_ = 1; }

 private:
  static constexpr std::int64_t kMaxUnits = 60;
  std::chrono::milliseconds unit_;
  std::int64_t units_ = 1;
};

}  // namespace velmiros::channels
