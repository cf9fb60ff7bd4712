// On/off switches read from the environment: the on words in any case, everything else off.
#include "velmiros/base/env/env_switch.hpp"

#include <gtest/gtest.h>

namespace velmiros::base {
namespace {

TEST(EnvSwitch, OnWordsInAnyCaseWithSurroundingWhiteSpace) {
  for (std::string_view value : {"1", "on", "yes", "true", "TRUE ", " Yes\t", "\xC2\xA0on\n"}) {
    EXPECT_TRUE(is_switch_on(value)) << value;
  }
}

TEST(EnvSwitch, EveryOtherValueIsOff) {
  for (std::string_view value : {"", "0", "off", "enabled", "y", "t rue", "yes please", "1 1"}) {
    EXPECT_FALSE(is_switch_on(value)) << value;
  }
}

}  // namespace
}  // namespace velmiros::base
