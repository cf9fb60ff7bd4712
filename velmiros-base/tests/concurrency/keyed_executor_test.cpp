// The keyed executor: one key's jobs in order beside other keys', the bound per key, a stop that
// refuses waiting jobs, and as many keys at once as it has threads.
#include "velmiros/base/concurrency/keyed_executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

// Jobs of one key run in filing order and never two at once, while another key's job runs
// beside them; a key that holds its limit refuses more.
TEST(KeyedExecutor, OneKeyInOrderOtherKeysBesideItBoundedPerKey) {
  KeyedExecutor executor(4, 3);
  const Uuid slow = new_uuid_v4();
  const Uuid other = new_uuid_v4();
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::latch release(1);
  std::latch other_ran(1);
  for (int i = 0; i < 3; ++i) {
    auto filed = executor.submit(slow, {.run = [&, i](std::stop_token) {
                                   if (inside.fetch_add(1) != 0) overlapped = true;
                                   if (i == 0) release.wait();
                                   {
                                     std::lock_guard lock(mutex);
                                     order.push_back(i);
                                   }
                                   inside.fetch_sub(1);
                                 }});
    ASSERT_TRUE(filed);
  }
  EXPECT_EQ(executor.submit(slow, {}).error(), KeyedExecutor::Refusal::full);
  EXPECT_EQ(executor.pending(slow), 3u);
  ASSERT_TRUE(executor.submit(other, {.run = [&](std::stop_token) { other_ran.count_down(); }}));
  // The other key is not held up by the first key's waiting jobs.
  other_ran.wait();
  release.count_down();
  for (int i = 0; i < 200 && executor.pending(slow) != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(executor.submit(slow, {}));  // room again
}

// Stopping refuses what waits, lets the running job finish within the grace, and a job that
// outlives the grace sees its stop token raised.
TEST(KeyedExecutor, StopRefusesWaitingJobsAndBoundsTheRunningOne) {
  KeyedExecutor executor(2, 8);
  const Uuid key = new_uuid_v4();
  std::latch started(1);
  std::atomic<bool> saw_stop{false};
  std::atomic<int> refused{0};
  std::atomic<int> ran_later{0};
  ASSERT_TRUE(executor.submit(key, {.run = [&](std::stop_token stop) {
                                started.count_down();
                                while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                                saw_stop = true;
                              }}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(executor.submit(
        key, {.run = [&](std::stop_token) { ++ran_later; }, .refused = [&] { ++refused; }}));
  }
  started.wait();
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(executor.stop(100ms, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 100ms);
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(ran_later, 0);
  EXPECT_EQ(executor.submit(key, {}).error(), KeyedExecutor::Refusal::stopped);
}

// Threads are started as jobs of other keys arrive: as many keys as the executor has threads run
// at once, and never more.
TEST(KeyedExecutor, RunsAsManyKeysAtOnceAsItHasThreads) {
  KeyedExecutor executor(4, 2);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, arrived = 0, peak = 0, done = 0, met = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(executor.submit(new_uuid_v4(), {.run = [&](std::stop_token) {
                                  std::unique_lock lock(mutex);
                                  peak = std::max(peak, ++inside);
                                  ++arrived;
                                  changed.notify_all();
                                  // The first four meet only if four run side by side.
                                  if (changed.wait_for(lock, 10s, [&] { return arrived >= 4; })) {
                                    ++met;
                                  }
                                  --inside;
                                  ++done;
                                  changed.notify_all();
                                }}));
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return done == 6; }));
  EXPECT_EQ(met, 6);
  EXPECT_EQ(peak, 4);
}

}  // namespace
}  // namespace velmiros::base
