// What a turn hands to release_after_reply: kept by the thread's innermost holder until it lets
// go, freed at once on a thread without one. Destruction is watched through weak pointers.
#include "velmiros/kernel/turn_state/released_after_reply.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmiros::kernel {
namespace {

std::weak_ptr<const void> hand_over(int value) {
  auto kept = std::make_shared<const int>(value);
  std::weak_ptr<const void> watch = kept;
  release_after_reply(std::move(kept));
  return watch;
}

TEST(ReleasedAfterReply, KeptByTheInnermostHolderUntilItLetsGoAndFreedAtOnceWithoutOne) {
  EXPECT_TRUE(hand_over(1).expired()) << "no holder on the thread";
  ReleasedAfterReply outer;
  const auto in_outer = hand_over(2);
  std::weak_ptr<const void> in_inner;
  {
    ReleasedAfterReply inner;
    in_inner = hand_over(3);
    // Another thread has no holder of its own, whatever this one has.
    std::weak_ptr<const void> elsewhere;
    std::thread([&] { elsewhere = hand_over(4); }).join();
    EXPECT_TRUE(elsewhere.expired()) << "another thread";
    EXPECT_FALSE(in_inner.expired()) << "held by the inner holder";
  }
  EXPECT_TRUE(in_inner.expired()) << "the inner holder's end lets go";
  EXPECT_FALSE(in_outer.expired()) << "the outer holder is the thread's again";
  outer.let_go();
  EXPECT_TRUE(in_outer.expired()) << "let go";
  const auto after = hand_over(5);
  EXPECT_FALSE(after.expired()) << "a holder that let go keeps what comes later";
}

}  // namespace
}  // namespace velmiros::kernel
