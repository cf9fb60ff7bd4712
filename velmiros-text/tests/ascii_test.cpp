// ASCII case and blanks, which leave every other byte alone.
#include "velmiros/text/ascii.hpp"

#include <gtest/gtest.h>

namespace velmiros::text {
namespace {

TEST(Ascii, CaseAndBlanksFollowAsciiOnly) {
  EXPECT_EQ(to_ascii_lower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_TRUE(iequals_ascii("X-Api-Key", "x-api-key"));
  EXPECT_FALSE(iequals_ascii("key", "keys"));
  EXPECT_EQ(trim_ascii_blanks(" \t value \r\n"), "value");
  EXPECT_EQ(trim_ascii_blanks(" \t\r\n"), "");
  EXPECT_EQ(trim_ascii_blanks("a b"), "a b");
}

}  // namespace
}  // namespace velmiros::text
