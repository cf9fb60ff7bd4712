// The line splitter: lines with their line feeds, the last line at finish, long lines cut once.
#include "velmiros/base/process/child_drain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmiros::base {
namespace {

TEST(LineSplitterTest, HandsOverLinesAsTheyCompleteAndCutsLongOnesOnce) {
  struct Case {
    std::vector<std::string> feeds;
    std::vector<std::string> lines;  // "!" marks a cut line
  };
  const Case cases[] = {
      {{"a\nb", "c\n", "d"}, {"a\n", "bc\n", "d"}},
      {{"\n\n"}, {"\n", "\n"}},
      {{"abcdefgh\nxy"}, {"abcde!", "xy"}},
      {{"abc", "defgh", "ij\nok\n"}, {"abcde!", "ok\n"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter splitter([&](std::string_view line,
                              bool cut) { got.push_back(std::string(line) + (cut ? "!" : "")); },
                          5);
    for (const auto& bytes : c.feeds) splitter.feed(bytes);
    splitter.finish();
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.feeds);
  }
}

}  // namespace
}  // namespace velmiros::base
