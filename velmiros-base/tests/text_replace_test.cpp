// Replacing many texts at once: one pass over the original, longest match first.
#include "velmiros/base/text_replace.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmiros::base {
namespace {

TEST(ReplaceEach, OnePassOverTheOriginalWithTheLongestMatchFirst) {
  struct Case {
    std::string text;
    std::vector<TextReplacement> replacements;
    std::string replaced;
  };
  const Case cases[] = {
      {"aaa", {{"a", "[a]"}}, "[a][a][a]"},
      {"abcd", {{"ab", "1"}, {"abc", "2"}, {"", "x"}}, "2d"},
      {"string \"k\", x", {{"string \"k\"", "string"}, {"k", "*"}}, "string, x"},
      {"", {{"a", "b"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_each(c.text, c.replacements), c.replaced);
}

}  // namespace
}  // namespace velmiros::base
