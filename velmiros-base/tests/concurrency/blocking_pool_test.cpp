// The blocking pool: a job that hangs holds up no other, and a thread that finished its job
// serves the next one instead of a new thread.
#include "velmiros/base/concurrency/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, AHangingJobHoldsUpNoneAndAWaitingThreadTakesTheNextJob) {
  // Never destroyed, as the shared pool: its threads outlive the test.
  static BlockingPool* pool = new BlockingPool(std::chrono::minutes(1));
  std::promise<void> release;
  pool->run([released = release.get_future().share()] { released.wait(); });
  std::promise<std::thread::id> second;
  pool->run([&] { second.set_value(std::this_thread::get_id()); });
  auto second_id = second.get_future();
  ASSERT_EQ(second_id.wait_for(10s), std::future_status::ready) << "held up by the first job";
  const auto second_thread = second_id.get();
  for (int i = 0; i < 1000 && pool->idle_threads() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool->idle_threads(), 1u);

  std::promise<std::thread::id> third;
  pool->run([&] { third.set_value(std::this_thread::get_id()); });
  auto third_id = third.get_future();
  ASSERT_EQ(third_id.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(third_id.get(), second_thread);
  release.set_value();
}

}  // namespace
}  // namespace velmiros::base
