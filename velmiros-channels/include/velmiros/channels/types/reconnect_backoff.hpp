// The wait of a receive loop between connection attempts: 1, 2, 4, ... units, at most
// `max_units` (60 unless a platform says otherwise), and back to 1 once a connection opened. Log
// lines write it in whole units with "s".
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
  explicit ReconnectBackoff(std::chrono::milliseconds unit, std::int64_t max_units = 60)
      : unit_(unit), max_units_(max_units) {}

  std::string text() const { return std::to_string(units_) + "s"; }
  // Waits the current back-off, ending at once on a stop request (then false), and doubles it.
  bool wait(std::stop_token stop) {
    bool waited = pause_unless_stopped(unit_ * units_, std::move(stop));
    units_ = std::min<std::int64_t>(units_ * 2, max_units_);
    return waited;
  }
  void reset() { units_ = 1; }

 private:
  std::chrono::milliseconds unit_;
  std::int64_t max_units_;
  std::int64_t units_ = 1;
};

}  // namespace velmiros::channels
