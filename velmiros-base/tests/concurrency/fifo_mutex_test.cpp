// The FIFO mutex: waiters take the lock in arrival order, and one that gives up leaves the queue.
#include "velmiros/base/concurrency/fifo_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

TEST(FifoMutex, WaitersGetTheLockInArrivalOrder) {
  FifoMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  auto held = mutex.lock(1s);
  ASSERT_TRUE(held);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto guard = mutex.lock(5s);
      ASSERT_TRUE(guard);
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // The next waiter starts only once this one is queued, so the arrival order is certain.
    while (mutex.queued() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(mutex.try_lock().error(), WaitError::timed_out);
  { auto release = std::move(*held); }
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FifoMutex, AWaiterThatGivesUpLeavesTheQueue) {
  FifoMutex mutex;
  auto held = mutex.lock(1s);
  ASSERT_TRUE(held);
  EXPECT_EQ(mutex.lock(20ms).error(), WaitError::timed_out);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(mutex.lock(kWaitForever, stop.get_token()).error(), WaitError::stopped);
  { auto release = std::move(*held); }
  // Neither abandoned waiter holds it now.
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace velmiros::base
