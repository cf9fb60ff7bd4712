// Replacing every occurrence: overlaps, empty parts, and a text inside its own replacement.
#include "velmiros/text/replace.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace velmiros::text {
namespace {

TEST(ReplaceAll, ReplacesLeftToRightWithoutSearchingWhatItWrote) {
  struct Case {
    std::string_view text, from, to, replaced;
  };
  const std::vector<Case> cases = {
      {"a-b-c", "-", "+", "a+b+c"},       {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},           {"x", "x", "xx", "xx"},
      {"&amp;lt;", "&amp;", "&", "&lt;"}, {"abc", "", "-", "abc"},
      {"abc", "d", "-", "abc"},           {"", "a", "b", ""},
      {"one  two", " ", "", "onetwo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.replaced) << c.text << " / " << c.from;
  }
}

}  // namespace
}  // namespace velmiros::text
