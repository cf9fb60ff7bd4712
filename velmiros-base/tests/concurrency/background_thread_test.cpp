// The background mark: the thread and the threads it starts are in the batch class, while the
// thread that marks nothing stays in the normal one.
#include "velmiros/base/concurrency/background_thread.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace velmiros::base {
namespace {

TEST(BackgroundThread, MarkedThreadAndTheThreadsItStartsRunInTheBatchClassOthersStayNormal) {
  int marked = -1, started_by_marked = -1, unmarked = -1;
  std::thread([&] {
    mark_background_thread();
    marked = ::sched_getscheduler(0);
    std::thread([&] { started_by_marked = ::sched_getscheduler(0); }).join();
  }).join();
  std::thread([&] { unmarked = ::sched_getscheduler(0); }).join();
  EXPECT_EQ(marked, SCHED_BATCH);
  EXPECT_EQ(started_by_marked, SCHED_BATCH);
  EXPECT_EQ(unmarked, SCHED_OTHER);
}

}  // namespace
}  // namespace velmiros::base
