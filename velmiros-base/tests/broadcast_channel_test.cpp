/*
 * Drives a channel through its receivers: each reads at its own pace from the point where it
 * subscribed, and a failed read carries an error kind telling an empty channel, a timeout, a lag,
 * a stop and a close apart. Most tests send and read on one thread, so the results are exact; the
 * last one uses helper threads to wake a waiting receiver. What a receiver can still read is
 * bounded by the channel's capacity.
 */
#include "velmiros/base/broadcast_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

TEST(BroadcastChannel, EveryReceiverSeesValuesSentAfterItSubscribed) {
  BroadcastChannel<int> channel(8);
  EXPECT_EQ(channel.send(0), 0u);  // nobody listens
  auto first = channel.subscribe();
  channel.send(1);
  auto second = channel.subscribe();
  // send() returns how many receivers there are to see the value, here both.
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
  // Seven values through a capacity of three leave 5, 6 and 7, so four are lost to a receiver that
  // has read nothing.
  for (int i = 1; i <= 7; ++i) channel.send(i);
  auto lagged = slow.recv(1s);
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, WaitError::lagged);
  EXPECT_EQ(lagged.error().missed, 4u);
  EXPECT_EQ(slow.recv(1s), 5);
  EXPECT_EQ(slow.recv(1s), 6);
  EXPECT_EQ(slow.recv(1s), 7);
}

// While the ring grows to its capacity and after it wraps, a receiver from the start and one
// that came in later each get what was sent after they subscribed, or learn what they lost.
TEST(BroadcastChannel, ReceiversSeeTheSameWhileTheRingGrowsAndAfterItWraps) {
  for (std::size_t capacity : {1u, 3u, 17u, 40u}) {
    // Runs from nothing sent to past twice the capacity, covering a partly filled, a just full and
    // a wrapped ring.
    for (int sent = 0; sent <= static_cast<int>(2 * capacity) + 3; ++sent) {
      BroadcastChannel<std::string> channel(capacity);
      auto early = channel.subscribe();
      const int late_from = sent / 2;
      std::optional<BroadcastChannel<std::string>::Receiver> late;
      for (int i = 0; i < sent; ++i) {
        if (i == late_from) late.emplace(channel.subscribe());
        channel.send(std::to_string(i));
      }
      // Needed only when nothing is sent, as the loop then never reaches `late_from`.
      if (!late) late.emplace(channel.subscribe());
      // Closing first makes the end of the kept values show as closed rather than empty.
      channel.close();
      // With capacity 3 and 9 sent, values from 6 on are kept: the early receiver has lost 6, and
      // the late one, starting at 4, has lost 2.
      const int kept_from = std::max(0, sent - static_cast<int>(capacity));
      for (auto [receiver, from] : {std::pair{&early, 0}, std::pair{&*late, late_from}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", sent " << sent
                                        << ", subscribed before " << from);
        int next = std::min(from, sent);
        if (next < kept_from) {
          auto lagged = receiver->try_recv();
          ASSERT_FALSE(lagged);
          EXPECT_EQ(lagged.error().kind, WaitError::lagged);
          EXPECT_EQ(lagged.error().missed, static_cast<std::uint64_t>(kept_from - next));
          // The lag is reported once, and reading then resumes at the oldest value kept.
          next = kept_from;
        }
        for (; next < sent; ++next) EXPECT_EQ(receiver->try_recv(), std::to_string(next));
        auto end = receiver->try_recv();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, WaitError::closed);
      }
    }
  }
}

TEST(BroadcastChannel, WaitingReceiverWakesOnSendStopAndClose) {
  BroadcastChannel<std::string> channel(2);
  auto receiver = channel.subscribe();
  std::jthread sender([&] {
    // The delay gives recv() time to be waiting already when the value arrives.
    std::this_thread::sleep_for(20ms);
    channel.send("event");
  });
  EXPECT_EQ(receiver.recv(5s), "event");

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // There is no timeout here, so only the stop request can end the wait.
  EXPECT_EQ(receiver.recv(kWaitForever, stop.get_token()).error().kind, WaitError::stopped);

  channel.send("last");
  // Closing refuses new values but leaves those already sent readable, so "last" arrives before
  // the closed error.
  channel.close();
  EXPECT_EQ(channel.send("dropped"), 0u);
  EXPECT_EQ(receiver.recv(1s), "last");
  EXPECT_EQ(receiver.recv(1s).error().kind, WaitError::closed);
}

}  // namespace
}  // namespace velmiros::base
