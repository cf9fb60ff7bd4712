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

TEST(TextCase, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\u00A0groq\u3000\n"), "groq");
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace velmiros::text
