/*
 * Alarms set a few milliseconds ahead on the steady clock record their firings in atomics, which
 * are checked once the alarms' scope has ended.
 */
#include "velmiros/base/alarm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Alarm, FiresOnceInTimeOrderAndNeverOnceCancelled) {
  std::atomic<int> order{0};
  std::atomic<int> late{0}, early{0}, cancelled{0};
  {
    // The later alarm is made first, so construction order can't pass for time order.
    Alarm second(Clock::now() + 60ms, [&] { late = ++order; });
    Alarm first(Clock::now() + 20ms, [&] { early = ++order; });
    std::optional<Alarm> gone(std::in_place, Clock::now() + 40ms, [&] { ++cancelled; });
    // Cancelled before its 40 ms, which pass before `second` ends the wait below.
    gone.reset();
    Alarm never(Clock::time_point::max(), [&] { ++cancelled; });
    const auto until = Clock::now() + 5s;
    while (late == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 2);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(deadline_after(std::chrono::milliseconds::max()), Clock::time_point::max());
}

TEST(Alarm, DestroyingItWaitsForARunningAction) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    Alarm alarm(Clock::now(), [&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace velmiros::base
