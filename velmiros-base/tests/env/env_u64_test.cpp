// Positive decimal settings read from the environment.
#include "velmiros/base/env/env_u64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmiros::base {
namespace {

// Each text goes into a fresh map and is read with 60 as the default, so 60 marks a text that was
// not accepted. The largest 64-bit value is taken as it is, and one more falls back instead of
// wrapping to 0.
TEST(EnvU64, ParsesPositiveDecimalsOrGivesTheDefault) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t expected;
  } cases[] = {{std::nullopt, 60},
               {"", 60},
               {"0", 60},
               {"-5", 60},
               {" 30", 60},
               {"30s", 60},
               {"+", 60},
               {"18446744073709551616", 60},
               {"+30", 30},
               {"30", 30},
               {"18446744073709551615", 18446744073709551615u}};
  for (const auto& c : cases) {
    EnvMap env;
    // An unset variable stays out of the map, which keeps it distinct from the empty text.
    if (c.text) env.set("N", *c.text);
    EXPECT_EQ(env_u64_or("N", 60, env), c.expected) << c.text.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velmiros::base
