// The handlers' worker pool runs as many jobs at once as it has threads.
#include "server/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;

// Threads are started as jobs arrive: as many jobs run at once as the pool has threads, never
// more, and every job runs.
TEST(WorkerPoolTest, RunsAsManyJobsAtOnceAsItHasThreads) {
  WorkerPool pool(4);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, arrived = 0, peak = 0, done = 0, met = 0;
  for (int i = 0; i < 6; ++i) {
    pool.post([&] {
      std::unique_lock lock(mutex);
      peak = std::max(peak, ++inside);
      ++arrived;
      changed.notify_all();
      // The first four meet only if four run side by side.
      if (changed.wait_for(lock, 10s, [&] { return arrived >= 4; })) ++met;
      --inside;
      ++done;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return done == 6; }));
  }
  pool.stop();
  EXPECT_EQ(met, 6);
  EXPECT_EQ(peak, 4);
}

}  // namespace
}  // namespace velmiros::api
