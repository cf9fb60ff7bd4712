#include "velmiros/base/broadcast_channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

TEST(BroadcastChannel, EveryReceiverSeesValuesSentAfterItSubscribed) {
  BroadcastChannel<int> channel(8);
  EXPECT_EQ(channel.send(0), 0u);  // nobody listens
  auto first = channel.subscribe();
  channel.send(1);
  auto second = channel.subscribe();
  EXPECT_EQ(channel.send(2), 2u);
  EXPECT_EQ(first.recv(1s), 1);
  EXPECT_EQ(first.recv(1s), 2);
  EXPECT_EQ(second.recv(1s), 2);
  EXPECT_EQ(second.try_recv().error().kind, WaitError::empty);
  EXPECT_EQ(second.recv(10ms).error().kind, WaitError::timed_out);
  {
    auto gone = channel.subscribe();
    EXPECT_EQ(channel.receiver_count(), 3u);
  }
  EXPECT_EQ(channel.receiver_count(), 2u);
}

TEST(BroadcastChannel, LaggingReceiverLearnsHowManyItLostThenContinues) {
  BroadcastChannel<int> channel(3);
  auto slow = channel.subscribe();
  for (int i = 1; i <= 7; ++i) channel.send(i);
  auto lagged = slow.recv(1s);
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, WaitError::lagged);
  EXPECT_EQ(lagged.error().missed, 4u);
  EXPECT_EQ(slow.recv(1s), 5);
  EXPECT_EQ(slow.recv(1s), 6);
  EXPECT_EQ(slow.recv(1s), 7);
}

TEST(BroadcastChannel, WaitingReceiverWakesOnSendStopAndClose) {
  BroadcastChannel<std::string> channel(2);
  auto receiver = channel.subscribe();
  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    channel.send("event");
  });
  EXPECT_EQ(receiver.recv(5s), "event");

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(receiver.recv(kWaitForever, stop.get_token()).error().kind, WaitError::stopped);

  channel.send("last");
  channel.close();
  EXPECT_EQ(channel.send("dropped"), 0u);
  EXPECT_EQ(receiver.recv(1s), "last");
  EXPECT_EQ(receiver.recv(1s).error().kind, WaitError::closed);
}

}  // namespace
}  // namespace velmiros::base
