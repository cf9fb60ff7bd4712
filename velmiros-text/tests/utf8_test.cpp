// UTF-8 validation and decoding.
#include "velmiros/text/utf8.hpp"

#include <gtest/gtest.h>

namespace velmiros::text {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xE2\x80\x8B", true},
      {"\xFF", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xC0\xAF", false},          // over-long "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      // Long runs of ASCII around the characters, on and across eight-byte boundaries.
      {"0123456789abcdef\xFF", false},
      {"0123456\xC3\xA9"
       "9abcdefghijklmno",
       true},
      {"01234567\xC3", false},
      {"0123456\xED\xA0\x80"
       "abcdefgh",
       false},
      {"abcdefgh\xF0\x9F\x98\x80"
       "ijklmnopqrstuvwx\x80",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  Utf8Char e = decode_utf8("x\xC3\xA9", 1);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.code_point, U'\u00E9');
  EXPECT_EQ(e.length, 2u);
  std::string out;
  append_utf8(out, U'\U0001F600');
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

TEST(Utf8, ValidationAgreesWithReadingEverySequenceInTurn) {
  // Every placement of each sequence in ASCII runs of every length around the eight-byte steps,
  // against a reading that takes each sequence's length from its first byte on.
  const auto valid_by_sequences = [](std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t n = utf8_sequence_length(text, pos);
      if (n == 0) return false;
      pos += n;
    }
    return true;
  };
  const std::string_view sequences[] = {
      "\xC3\xA9", "\xE2\x80\x8B", "\xF0\x9F\x98\x80", "\xFF",       "\x80",
      "\xC3",     "\xC0\xAF",     "\xED\xA0\x80",     "\xF4\x90\x80\x80", "\xE2\x80",
      "\x7F",     "\xEF\xBF\xBF", "\xF0\x9F\x98"};
  for (const auto sequence : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 17; ++after) {
        const std::string text = std::string(before, 'a') + std::string(sequence) +
                                 std::string(after, 'z') + std::string(sequence).substr(0, 1);
        EXPECT_EQ(is_valid_utf8(text), valid_by_sequences(text)) << before << " " << after;
        const std::string plain = std::string(before, 'a') + std::string(sequence) +
                                  std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(plain), valid_by_sequences(plain)) << before << " " << after;
      }
    }
  }
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // A character cut in half, and a stray continuation byte: one U+FFFD per invalid byte.
  EXPECT_EQ(to_valid_utf8("ab\xE2\x82"), "ab\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\x80x"), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace velmiros::text
