// The one-shot channel: one value delivered once, either end going away, and waits that end on a
// time-out or a stop.
#include "velmiros/base/concurrency/oneshot.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

// Each test makes a sender and receiver pair and checks what one end sees when the other answers,
// goes away or stays silent. Where a thread plays the sender, the sender is moved into its lambda,
// so its lifetime ends with that thread's work.
TEST(OneShot, DeliversOneValueOnce) {
  auto [sender, receiver] = make_oneshot<std::string>();
  std::jthread answer([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(s.send("reply"));
    EXPECT_FALSE(s.send("again"));
  });
  EXPECT_EQ(receiver.recv(5s), "reply");
  // Both sends are over after the join, so the next receive cannot fall between them.
  answer.join();
  EXPECT_EQ(receiver.recv(10ms).error(), WaitError::closed);
}

TEST(OneShot, SenderGoneWithoutAnswerClosesAndReceiverGoneRefusesSend) {
  auto [sender, receiver] = make_oneshot<int>();
  std::jthread dropper([s = std::move(sender)]() mutable { std::this_thread::sleep_for(20ms); });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.recv(5s).error(), WaitError::closed);
  // Far below the 5s limit, which shows that the sender's destruction ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  auto [lonely_sender, lonely_receiver] = make_oneshot<int>();
  { auto gone = std::move(lonely_receiver); }
  EXPECT_TRUE(lonely_sender.receiver_gone());
  EXPECT_FALSE(lonely_sender.send(1));
}

TEST(OneShot, WaitEndsOnTimeOutAndStop) {
  auto [sender, receiver] = make_oneshot<int>();
  EXPECT_EQ(receiver.recv(10ms).error(), WaitError::timed_out);
  std::stop_source stop;
  stop.request_stop();
  // The stop was raised before this wait begins, so it must be noticed without a new wake-up.
  EXPECT_EQ(receiver.recv(kWaitForever, stop.get_token()).error(), WaitError::stopped);
  ASSERT_TRUE(sender.send(7));
  EXPECT_EQ(receiver.recv(kWaitForever, stop.get_token()), 7);  // a value beats the stop
}

}  // namespace
}  // namespace velmiros::base
