#include "velmiros/text/unicode_text.hpp"

#include <gtest/gtest.h>

namespace velmiros::text {
namespace {

TEST(UnicodeText, CaseMappingIsFullUnicode) {
  EXPECT_EQ(unicode_lower("ÄRGER Straße"), "ärger straße");
  EXPECT_EQ(upper_first("ßtraße"), "SStraße");
  EXPECT_EQ(upper_first("élan"), "Élan");
  EXPECT_EQ(upper_first(""), "");
  // Bytes that are no UTF-8 fall back to ASCII rules instead of being lost.
  EXPECT_EQ(unicode_lower("AB\xff"), "ab\xff");
}

TEST(UnicodeText, WhiteSpaceAndWordsFollowUnicodeProperties) {
  EXPECT_EQ(trim_white_space("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  const auto words = split_white_space(" one\u2003two  three ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1], "two");
  const auto parts = split_at_non_word("snake_case, kebab-case,日本2");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "snake_case");
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(parts[3], "日本2");
}

TEST(UnicodeText, CharacterBoundariesAndCounts) {
  const std::string_view text = "aé";  // é is two bytes at 1..2
  EXPECT_EQ(floor_char_boundary(text, 2), 1u);
  EXPECT_EQ(floor_char_boundary(text, 3), 3u);
  EXPECT_EQ(floor_char_boundary(text, 9), 3u);
  EXPECT_EQ(count_occurrences("``````", "```"), 2u);
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
}

}  // namespace
}  // namespace velmiros::text
