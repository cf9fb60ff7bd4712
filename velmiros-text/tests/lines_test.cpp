// Splitting into lines: line ends, carriage returns, empty lines.
#include "velmiros/text/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmiros::text {
namespace {

TEST(SplitLines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // Only the "\r" directly before a "\n" goes, so "a\r\r\nb" keeps its first one, and "a\rb\r",
  // having no line feed, stays one whole line.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb", {"a\r", "b"}},
      {"a\rb\r", {"a\rb\r"}},
  };
  for (const Case& c : cases) {
    // PrintToString shows line ends as escapes, so a failing case can be told apart in the output.
    EXPECT_EQ(split_lines(c.text), c.lines) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace velmiros::text
