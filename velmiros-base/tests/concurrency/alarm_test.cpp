// The alarm: actions fire once in time order, a cancelled one never, and destroying the alarm
// waits for a running action.
#include "velmiros/base/concurrency/alarm.hpp"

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
    Alarm second(Clock::now() + 60ms, [&] { late = ++order; });
    Alarm first(Clock::now() + 20ms, [&] { early = ++order; });
    std::optional<Alarm> gone(std::in_place, Clock::now() + 40ms, [&] { ++cancelled; });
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

// The timer thread is left sleeping until a cancelled alarm's time: an alarm due before that
// time must still wake it, and one due after a cancelled one must still fire when due.
TEST(Alarm, CancelledAlarmsHoldBackNoneDueAfterThem) {
  const auto fires_within = [](Clock::duration after, Clock::duration bound) {
    std::atomic<bool> fired{false};
    const auto start = Clock::now();
    Alarm alarm(start + after, [&] { fired = true; });
    while (!fired && Clock::now() < start + bound) std::this_thread::sleep_for(2ms);
    return fired.load();
  };
  {
    Alarm far(Clock::now() + 1h, [] {});
  }
  EXPECT_TRUE(fires_within(20ms, 5s));
  {
    Alarm near(Clock::now() + 30ms, [] {});
  }
  EXPECT_TRUE(fires_within(200ms, 5s));
  {
    Alarm far(Clock::now() + 1h, [] {});
  }
  {
    Alarm farther(Clock::now() + 2h, [] {});
  }
  EXPECT_TRUE(fires_within(10ms, 5s));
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
