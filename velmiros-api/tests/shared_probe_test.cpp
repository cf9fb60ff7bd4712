// The shared check answer: callers of one moment get the answer of its first caller's check,
// and a later caller looks again.
#include "shared_probe.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velmiros::api {
namespace {

TEST(SharedProbe, CallersOfOneMomentShareTheFirstCallersCheck) {
  using std::chrono::microseconds;
  const auto start = SharedProbe::Clock::time_point(std::chrono::hours(1));
  struct Step {
    microseconds at;                 // after start
    std::optional<bool> looked_up;   // what the check finds when it runs
    bool checks;                     // whether the check runs
    bool answer;
  } steps[] = {
      {microseconds(0), true, true, true},
      {microseconds(400), false, false, true},   // same moment: the first answer
      {microseconds(999), false, false, true},
      {microseconds(1000), false, true, false},  // a new moment looks again
      {microseconds(1500), true, false, false},
      {microseconds(3000), std::nullopt, true, false},  // could not look: the last answer stands
      {microseconds(3100), true, true, true},          // ... and the next caller looks again
      {microseconds(3200), false, false, true},
      {microseconds(2000), false, true, false},  // a clock behind the last check looks again
  };
  SharedProbe probe;
  for (const auto& step : steps) {
    bool ran = false;
    const bool answer = probe.answer(start + step.at, [&] {
      ran = true;
      return step.looked_up;
    });
    EXPECT_EQ(ran, step.checks) << "at " << step.at.count() << " us";
    EXPECT_EQ(answer, step.answer) << "at " << step.at.count() << " us";
  }
}

TEST(SharedProbe, AnswersTrueUntilACheckFindsOtherwise) {
  SharedProbe probe;
  EXPECT_TRUE(probe.answer(SharedProbe::Clock::now(), [] { return std::optional<bool>(); }));
  EXPECT_FALSE(probe.answer(SharedProbe::Clock::now() + std::chrono::seconds(1),
                            [] { return std::optional<bool>(false); }));
}

}  // namespace
}  // namespace velmiros::api
