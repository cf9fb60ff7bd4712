// The nesting bound of YAML text: documents as people write them pass, deep ones of every
// form (flow brackets, indents, compact collections) are found where they pass the limit.
#include "velmiros/document/yaml_nesting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmiros::document {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(YamlNestingTest, DeepTextIsFoundWhereItPassesTheLimit) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t line;  // 0: within the limit
    std::size_t column;
  };
  const Case cases[] = {
      {"a front matter",
       "name: x\ndescription: \"brackets [[[[ in a string\"\nmetadata:\n  dunmarro:\n    "
       "requires:\n      bins: [git, gh]\n    commands:\n      - name: a\n        dispatch: {tool: "
       "b}\n# a comment [[[[[\n",
       0, 0},
      {"flow brackets at the limit", repeated("[", 100) + repeated("]", 100), 0, 0},
      {"flow brackets past it", repeated("[", 101), 1, 101},
      {"flow maps past it on a later line", "a: b\nc: " + repeated("{x: ", 101), 2, 4 + 4 * 100},
      {"compact sequences", repeated("- ", 60) + "x", 1, 121},
      {"indents", "a:\n" + std::string(120, ' ') + "b: c\n", 2, 121},
      {"a string with every bracket", "'it''s [[[[" + repeated("[", 200) + "'", 0, 0},
      {"a quoted text over lines", "a: \"" + repeated("[\n", 200) + "\"\nb: [c]\n", 0, 0},
  };
  for (const auto& c : cases) {
    auto beyond = yaml_nesting_beyond(c.text);
    if (c.line == 0) {
      EXPECT_FALSE(beyond) << c.what << " at " << beyond->line << ":" << beyond->column;
    } else {
      ASSERT_TRUE(beyond) << c.what;
      EXPECT_EQ(beyond->line, c.line) << c.what;
      EXPECT_EQ(beyond->column, c.column) << c.what;
    }
  }
}

}  // namespace
}  // namespace velmiros::document
