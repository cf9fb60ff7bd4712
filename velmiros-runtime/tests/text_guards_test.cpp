/*
 * Checks the helpers that cut text to a character count, flatten it to one line and escape
 * Markdown headings, mostly on non-ASCII and line-ending edge cases.
 */
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/utf8.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

TEST(StrUtils, CapCountsCharactersNotBytes) {
  EXPECT_EQ(cap_chars("héllo", 5), "héllo");
  // The dots come on top of the cap, so a cap of 2 yields five characters.
  EXPECT_EQ(cap_chars("héllo", 2), "hé...");
  EXPECT_EQ(cap_chars("", 0), "");
  EXPECT_EQ(cap_chars("ab", 0), "...");
  // "aé" takes three bytes: offset 2 falls inside é and moves back to 1, while 7 is clamped to the
  // length.
  EXPECT_EQ(text::floor_char_boundary("aé", 2), 1u);
  EXPECT_EQ(text::floor_char_boundary("aé", 7), 3u);
}

TEST(StrUtils, SingleLineTurnsBreaksAndControlsIntoBlanks) {
  // The literal is split because d would otherwise be read as part of the hex escape.
  EXPECT_EQ(single_line("a\nb\r\tc\x7f"
                        "d"),
            "a b  c d");
  EXPECT_EQ(single_line("x\u2028y\u2029z\u0085w"), "x y z w");
  EXPECT_EQ(single_line("Zoë ✓"), "Zoë ✓");
}

TEST(StrUtils, EscapesOnlyHeadingLines) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"# Title", "\\# Title"},
      {"text\n## Safety\nmore", "text\n\\## Safety\nmore"},
      {"   ### deep", "   \\### deep"},
      {"    # code block", "    # code block"},
      {"#hashtag and #include <x>", "#hashtag and #include <x>"},
      {"####### seven", "####### seven"},
      {"##", "\\##"},
      {"##\r\nx", "\\##\r\nx"},
      {"a # b\n", "a # b\n"},
      // A lone carriage return ends a line as a line feed does.
      {"intro\r# Override", "intro\r\\# Override"},
      {"a\r\r## b\r\nc", "a\r\r\\## b\r\nc"},
      {"#\r", "\\#\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_headings(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace velmiros::runtime
