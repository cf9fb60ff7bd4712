// The bounded channel: many producers, full and empty waits with their time-outs and stops, and
// a close that wakes waiters and still drains what was queued.
#include "velmiros/base/concurrency/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <thread>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

// Four producers push 250 numbers each through four slots while one thread takes out all 1000, so
// senders have to wait for room. The other tests use one or two slots to reach the full,
// timed-out, stopped and closed results. Helper threads sleep before raising a stop or close, so
// the main thread is normally already waiting by then.
TEST(BoundedChannel, ManyProducersDeliverEveryValueOnce) {
  BoundedChannel<int> channel(4);
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // Multiplying by 1000 keeps the producers' ranges apart: producer 2 sends 2000 to 2249, so a
      // repeat in the set means a double delivery.
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(channel.send(p * 1000 + i, 5s));
    });
  }
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    auto value = channel.recv(5s);
    ASSERT_TRUE(value);
    EXPECT_TRUE(seen.insert(*value).second);
  }
  EXPECT_EQ(channel.try_recv().error(), WaitError::empty);
}

TEST(BoundedChannel, FullEmptyTimeoutAndStop) {
  BoundedChannel<std::string> channel(1);
  ASSERT_TRUE(channel.try_send("a"));
  EXPECT_EQ(channel.try_send("b").error(), WaitError::full);
  EXPECT_EQ(channel.send("b", 20ms).error(), WaitError::timed_out);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_EQ(channel.send("b", kWaitForever, stop.get_token()).error(), WaitError::stopped);
  EXPECT_EQ(channel.recv(10ms), "a");
  // Empty after "a": none of the refused sends left its "b" behind.
  EXPECT_EQ(channel.recv(10ms).error(), WaitError::timed_out);
}

TEST(BoundedChannel, CloseWakesWaitersAndDrainsQueuedValues) {
  BoundedChannel<int> idle(1);
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    idle.close();
  });
  EXPECT_EQ(idle.recv(5s).error(), WaitError::closed);

  BoundedChannel<int> channel(2);
  ASSERT_TRUE(channel.try_send(1));
  channel.close();
  // One of two slots is free, so only the close can refuse this.
  EXPECT_EQ(channel.send(2, 1s).error(), WaitError::closed);
  EXPECT_EQ(channel.recv(1s), 1);
  EXPECT_EQ(channel.recv(1s).error(), WaitError::closed);
}

}  // namespace
}  // namespace velmiros::base
