// The broadcast channel: what each receiver sees after subscribing, a lagging receiver told how
// many values it lost, the ring as it grows and wraps, and the waits' wake-ups.
#include "velmiros/base/concurrency/broadcast_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// While the ring grows to its capacity and after it wraps, a receiver from the start and one
// that came in later each get what was sent after they subscribed, or learn what they lost.
TEST(BroadcastChannel, ReceiversSeeTheSameWhileTheRingGrowsAndAfterItWraps) {
  for (std::size_t capacity : {1u, 3u, 17u, 40u}) {
    for (int sent = 0; sent <= static_cast<int>(2 * capacity) + 3; ++sent) {
      BroadcastChannel<std::string> channel(capacity);
      auto early = channel.subscribe();
      const int late_from = sent / 2;
      std::optional<BroadcastChannel<std::string>::Receiver> late;
      for (int i = 0; i < sent; ++i) {
        if (i == late_from) late.emplace(channel.subscribe());
        channel.send(std::to_string(i));
      }
      if (!late) late.emplace(channel.subscribe());
      channel.close();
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

// Receivers come and go while values are sent, some while nobody listens (those are not kept):
// each receiver reads what a channel keeping every value would give it, the values sent since
// it subscribed, with `lagged` and the count it lost once it fell more than the capacity behind.
TEST(BroadcastChannel, ReceiversThatComeAndGoReadWhatAChannelKeepingAllWouldGive) {
  // `s<n>` sends n values, `+x` subscribes x, `-x` reads x dry and drops it, `r<x>` reads x dry.
  struct Case {
    std::size_t capacity;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {4, {"s3", "+a", "s2", "ra", "s1", "-a", "s9", "+b", "s2", "-b"}},
      {4, {"s9", "+a", "s6", "-a", "s5", "+b", "s3", "+c", "s4", "rb", "s1"}},
      {3, {"+a", "s2", "-a", "s7", "+b", "s3", "rb", "-b", "s2", "+c", "s1"}},
      {1, {"+a", "s1", "ra", "-a", "s1", "+b", "s1", "s1", "rb", "+c", "-b", "s3"}},
      {8, {"s40", "+a", "+b", "s5", "-a", "s20", "+c", "s9", "rc", "s1"}},
      {2, {"s1", "+a", "-a", "s1", "+b", "-b", "s1", "+c", "s5"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    BroadcastChannel<std::string> channel(c.capacity);
    std::map<char, BroadcastChannel<std::string>::Receiver> receivers;
    std::map<char, std::uint64_t> position;  // the reference: every value sent is kept
    std::map<char, std::vector<std::string>> read, wanted;
    int sent = 0;
    auto drain = [&](char who) {
      auto& receiver = receivers.at(who);
      while (true) {
        auto got = receiver.try_recv();
        if (got) {
          read[who].push_back(*got);
        } else if (got.error().kind == WaitError::lagged) {
          read[who].push_back("lagged " + std::to_string(got.error().missed));
        } else {
          break;
        }
      }
      const auto total = static_cast<std::uint64_t>(sent);
      auto& at = position[who];
      if (total - at > c.capacity) {
        wanted[who].push_back("lagged " + std::to_string(total - c.capacity - at));
        at = total - c.capacity;
      }
      for (; at < total; ++at) wanted[who].push_back(std::to_string(at));
    };
    for (const auto& step : c.steps) {
      const char who = step[1];
      if (step[0] == 's') {
        const int n = std::stoi(step.substr(1));
        for (int k = 0; k < n; ++k) {
          EXPECT_EQ(channel.send(std::to_string(sent++)), receivers.size()) << step;
        }
      } else if (step[0] == '+') {
        receivers.emplace(who, channel.subscribe());
        position[who] = static_cast<std::uint64_t>(sent);
      } else if (step[0] == '-') {
        drain(who);
        receivers.erase(who);
      } else {
        drain(step[1]);
      }
      EXPECT_EQ(channel.receiver_count(), receivers.size()) << step;
    }
    channel.close();
    for (auto& [who, receiver] : receivers) {
      drain(who);
      EXPECT_EQ(receiver.try_recv().error().kind, WaitError::closed) << who;
    }
    for (const auto& [who, values] : wanted) EXPECT_EQ(read[who], values) << "receiver " << who;
  }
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
