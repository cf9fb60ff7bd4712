// The promotion thresholds of tool patterns: the words they read and what they fall back to.
#include "velmiros/runtime/procedure_learning/pattern_promotion.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmiros::runtime {
namespace {

// Each row pairs a raw setting with the number it must yield, and nullopt stands for a setting
// that is absent.
TEST(PatternPromotion, ThresholdsReadTheirWordsAndFallBack) {
  // Zero counts as unusable and gives 3, as text that is no number does. Blanks are not trimmed,
  // so " 4" also gives 3, while a leading plus sign is read and "+5" gives 5.
  for (const auto& [text, value] :
       std::vector<std::pair<std::optional<std::string>, std::uint32_t>>{
           {std::nullopt, 3}, {"0", 3}, {"abc", 3}, {" 4", 3}, {"-1", 3}, {"+5", 5}, {"1", 1}}) {
    EXPECT_EQ(parse_promotion_min_observations(text), value) << text.value_or("<unset>");
  }
  // The floor must lie between 0 and 1. 1.5 and -0.1 are numbers but give 0.7, while the upper
  // end, 1, is accepted.
  for (const auto& [text, value] :
       std::vector<std::pair<std::optional<std::string>, float>>{{std::nullopt, 0.7f},
                                                                 {"1.5", 0.7f},
                                                                 {"-0.1", 0.7f},
                                                                 {"x", 0.7f},
                                                                 {"1", 1.0f},
                                                                 {"0.25", 0.25f}}) {
    EXPECT_FLOAT_EQ(parse_promotion_fitness_floor(text), value) << text.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velmiros::runtime
