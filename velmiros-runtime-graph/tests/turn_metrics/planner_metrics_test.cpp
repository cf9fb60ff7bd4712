// The per-tool plan-step counters: the name a step is counted under.
#include "velmiros/runtime/turn_metrics/planner_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmiros::runtime {
namespace {

TEST(PlannerStepCounters, ToolNamesAreTrimmedAndHeldToSixtyFourBytes) {
  const std::string long_name(70, 'a');
  // 63 ASCII bytes and a two-byte character: the cut may not split the character.
  const std::string straddling = std::string(63, 'b') + "\xC3\xA9" + "tail";
  struct Case {
    std::string tool;
    std::string counted_as;
  } cases[] = {
      {"  file_read \t", "file_read"},
      {long_name, std::string(64, 'a')},
      {" " + long_name + " ", std::string(64, 'a')},
      {straddling, std::string(63, 'b')},
      {std::string(64, 'c'), std::string(64, 'c')},
  };
  for (const auto& c : cases) {
    ToolCounterMap map;
    bump_planner_metric(map, c.tool);
    bump_planner_metric(map, c.counted_as);
    const auto counts = map.snapshot();
    ASSERT_EQ(counts.size(), 1u) << c.tool;
    EXPECT_EQ(counts[0].first, c.counted_as) << c.tool;
    EXPECT_EQ(counts[0].second, 2u) << c.tool;
  }
}

}  // namespace
}  // namespace velmiros::runtime
