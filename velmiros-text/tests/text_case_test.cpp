// Unicode lower case with the full mappings, ASCII texts mapped as the full map does, and trimming
// of Unicode white space only.
#include "velmiros/text/unicode_text.hpp"

#include <gtest/gtest.h>

namespace velmiros::text {
namespace {

TEST(TextCase, UnicodeLowerUsesFullMappings) {
  EXPECT_EQ(unicode_lower("Claude SONNET"), "claude sonnet");
  EXPECT_EQ(unicode_lower("ÄÖÜ Σ"), "äöü σ");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");      // final sigma
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");    // one character becomes two
  EXPECT_EQ(unicode_lower("AB\xFF"), "ab\xFF");  // not UTF-8: ASCII only, bytes kept
}

// An ASCII text is mapped without the full case map; each byte must come out as the full map
// gives it inside a text that needs that map.
TEST(TextCase, AsciiTextsMapAsTheFullCaseMapDoes) {
  for (int byte = 1; byte < 0x80; ++byte) {
    const std::string ascii(1, static_cast<char>(byte));
    EXPECT_EQ(unicode_lower(ascii) + "\u00E9", unicode_lower(ascii + "\u00C9")) << byte;
    EXPECT_EQ(unicode_upper(ascii) + "\u00C9", unicode_upper(ascii + "\u00E9")) << byte;
  }
  EXPECT_EQ(unicode_lower("GPT-4o-Mini_2024"), "gpt-4o-mini_2024");
  EXPECT_EQ(unicode_upper("gpt-4o-mini_2024"), "GPT-4O-MINI_2024");
}

TEST(TextCase, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\u00A0groq\u3000\n"), "groq");
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace velmiros::text
