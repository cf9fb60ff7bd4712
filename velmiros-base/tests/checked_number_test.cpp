// Checked conversions of numbers from outside: integers only when the value fits, doubles to
// floats never to infinity.
#include "velmiros/base/checked_number.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmiros::base {
namespace {

TEST(CheckedNumber, IntegersConvertOnlyWhenTheValueFits) {
  EXPECT_EQ(checked_integer<std::uint32_t>(std::int64_t{4'294'967'295}), 4'294'967'295u);
  EXPECT_FALSE(checked_integer<std::uint32_t>(std::int64_t{4'294'967'296}));
  EXPECT_FALSE(checked_integer<std::uint64_t>(-1));
  EXPECT_FALSE(checked_integer<std::int64_t>(std::uint64_t{1} << 63));
  EXPECT_EQ(checked_integer<std::int64_t>((std::uint64_t{1} << 63) - 1), INT64_MAX);
  EXPECT_EQ(checked_integer<std::int8_t>(-128), std::int8_t{-128});
  EXPECT_FALSE(checked_integer<std::int8_t>(128));
  EXPECT_FALSE(checked_integer<std::uint16_t>(INT64_MIN));
}

TEST(CheckedNumber, DoubleToFloatRefusesWhatWouldBecomeInfinite) {
  EXPECT_FALSE(checked_float(1e39));
  EXPECT_FALSE(checked_float(-1e39));
  EXPECT_FALSE(checked_float(std::numeric_limits<double>::max()));
  EXPECT_EQ(checked_float(3.4028234663852886e38), std::numeric_limits<float>::max());
  EXPECT_EQ(checked_float(0.5), 0.5f);
  EXPECT_EQ(checked_float(1e-50), 0.0f);  // underflow keeps a finite value
  EXPECT_TRUE(std::isinf(*checked_float(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(*checked_float(std::nan(""))));
}

}  // namespace
}  // namespace velmiros::base
