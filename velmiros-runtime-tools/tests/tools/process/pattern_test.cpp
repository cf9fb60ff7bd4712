// The PCRE2 pattern of the guards and the turn's fact extraction: matches found with match memory
// shared by several patterns are those each finds on its own.
#include "velmiros/runtime/tools/process/pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace velmiros::runtime::tools {
namespace {

using Found = std::vector<
    std::tuple<std::size_t, std::size_t, std::optional<std::string>, std::optional<std::string>>>;

Found found(const std::vector<Pattern::Match>& matches) {
  Found out;
  for (const auto& m : matches) out.emplace_back(m.begin, m.end, m.group, m.group2);
  return out;
}

// One scratch taken by patterns of fewer and more groups, in either order, over texts with
// groups that take part or not, empty matches and bytes that are not UTF-8.
TEST(Pattern, MatchesWithSharedMemoryAreThoseOfEachPatternAlone) {
  const Pattern none(R"((?i)\bdone\b)");
  const Pattern one(R"((?i)result:\s*(\w+))");
  const Pattern two(R"((\w+) is (\w+)?)");
  const Pattern three(R"((a)(b)?(c))");
  const Pattern empty(R"(x*)");
  const std::vector<std::string> texts = {
      "Done. result: ok; the build is green, done",
      "it is ",
      "abc ac abbc",
      "caf\xc3\xa9 is \xff\xfe nice result: \xc3\xa9t\xc3\xa9",
      "",
      "xx y xxx",
  };
  const std::vector<std::vector<const Pattern*>> orders = {
      {&none, &one, &two, &three, &empty},
      {&three, &two, &one, &none, &empty},
      {&empty, &two, &none, &three, &one},
  };
  for (std::size_t order = 0; order < orders.size(); ++order) {
    Pattern::Scratch scratch;
    for (const auto& text : texts) {
      for (std::size_t i = 0; i < orders[order].size(); ++i) {
        const auto& pattern = *orders[order][i];
        EXPECT_EQ(found(pattern.find_all(text, scratch)), found(pattern.find_all(text)))
            << "order " << order << ", pattern " << i << ", text " << text;
      }
    }
  }
  // What the shared matches find, written out for one text.
  Pattern::Scratch scratch;
  // A match of another pattern first, so that the scratch is not fresh for those below.
  (void)three.find_all("abc", scratch);
  EXPECT_EQ(found(two.find_all("it is ", scratch)),
            (Found{{0, 6, std::string("it"), std::nullopt}}));
  EXPECT_EQ(found(one.find_all("x result: ok", scratch)),
            (Found{{2, 12, std::string("ok"), std::nullopt}}));
}

}  // namespace
}  // namespace velmiros::runtime::tools
