// The Unicode rules: case mapping, white space and word characters by their properties, trimming,
// character boundaries and counts, and prefixes and lengths against the decoder.
#include "velmiros/text/unicode_text.hpp"

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "velmiros/text/word_parts.hpp"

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

// ASCII's white space is answered without ICU's table, with the table's answers.
TEST(UnicodeText, AsciiWhiteSpaceIsTheTablesWhiteSpace) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string text(1, static_cast<char>(c));
    EXPECT_EQ(is_blank(text), u_isUWhiteSpace(c) != 0) << c;
    EXPECT_EQ(trim_white_space(text + "x" + text), u_isUWhiteSpace(c) ? "x" : text + "x" + text)
        << c;
  }
}

// Each end is trimmed on its own, whatever the other end is: ASCII or not, white space or not.
TEST(UnicodeText, EachEndIsTrimmedWhateverTheOtherIs) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"a", "a"},
      {"ab", "ab"},
      {"a ", "a"},
      {" a", "a"},
      {"a\t\r\n", "a"},
      {"\va", "a"},
      {"a\u3000", "a"},
      {"\u00a0a", "a"},
      {"\u2003a b\u2003", "a b"},
      {"a\u200B", "a\u200B"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"\u00e9 ", "\u00e9"},
      {" \u00e9", "\u00e9"},
      {"a b", "a b"},
      {"x\u3000 y", "x\u3000 y"},
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

// Only letters of any script stay at a word's ends: digits, punctuation and symbols go, and so
// do bytes that are no UTF-8 (a cut sequence among them).
TEST(UnicodeText, NonAlphabeticEndsAreTrimmed) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"fix", "fix"},
      {"(fix)!", "fix"},
      {"\u00bffix?", "fix"},
      {"\u201cfix\u201d", "fix"},
      {"fix\u2026", "fix"},
      {"fix\u3002", "fix"},
      {"\u00abr\u00e9sum\u00e9\u00bb", "r\u00e9sum\u00e9"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"\u4e2d\u6587\uff01", "\u4e2d\u6587"},
      {"42fix7", "fix"},
      {"a-b", "a-b"},
      {"\u2014\u2014", ""},
      {"", ""},
      {"fix\xc3", "fix"},
      {"\x80"
       "fix\x80",
       "fix"},
      {"\u00e9\xa9", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_non_alphabetic(c.text), c.trimmed) << c.text;
}

// What ICU's properties alone make of a code point, as words were told apart before ASCII was
// answered without them.
bool word_by_properties(UChar32 c) {
  if (c < 0) return false;
  if (c == '_' || c == '-') return true;
  if (u_isUAlphabetic(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> split_by_properties(std::string_view text) {
  std::vector<std::string_view> parts;
  std::int32_t i = 0;
  std::size_t part_start = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    const auto at = static_cast<std::size_t>(i);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
    if (!word_by_properties(c)) {
      parts.push_back(text.substr(part_start, at - part_start));
      part_start = static_cast<std::size_t>(i);
    }
  }
  parts.push_back(text.substr(part_start));
  return parts;
}

TEST(UnicodeText, WordCharactersAndPartsAreThoseOfTheUnicodeProperties) {
  // Every ASCII code point, and others around the letters, digits and numbers of other scripts.
  std::vector<char32_t> points;
  for (char32_t c = 0; c < 0x300; ++c) points.push_back(c);
  for (char32_t c : {U'\u00b2', U'\u0660', U'\u2160', U'\u3000', U'\u65e5', U'\uff10',
                     U'\U0001f600', U'\U0010ffff', char32_t{0x110000}, char32_t{0xd800}}) {
    points.push_back(c);
  }
  for (const char32_t c : points) {
    const bool expected = c <= 0x10FFFF && word_by_properties(static_cast<UChar32>(c));
    EXPECT_EQ(is_word_character(c), expected) << std::hex << static_cast<std::uint32_t>(c);
  }
  std::string every_ascii;
  for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::string texts[] = {
      "",
      "snake_case, kebab-case,日本2",
      every_ascii,
      every_ascii + "é" + every_ascii,
      "User asked: ping\nI responded: pong",
      "Zahl ² und Ⅻ, ١٢٣ and ０１",
      "bytes \xff\xfe that are \xc3 no UTF-8 \xe6\x97",
      "trailing separator.",
      "-_-",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(split_at_non_word(text), split_by_properties(text)) << text;
    std::vector<std::string_view> one_at_a_time;
    for (std::size_t at = 0; at != std::string_view::npos;) {
      one_at_a_time.push_back(next_part_at_non_word(text, at));
    }
    EXPECT_EQ(one_at_a_time, split_by_properties(text)) << text;
  }
}

TEST(UnicodeText, CharacterBoundariesAndCounts) {
  const std::string_view text = "aé";  // é is two bytes at 1..2
  EXPECT_EQ(floor_char_boundary(text, 2), 1u);
  EXPECT_EQ(floor_char_boundary(text, 3), 3u);
  EXPECT_EQ(floor_char_boundary(text, 9), 3u);
  EXPECT_EQ(count_occurrences("``````", "```"), 2u);
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
}

// The first `count` characters as ICU's decoder steps through them one by one, as the prefix
// and the length were taken before short texts and ASCII bytes were answered without it.
std::string_view prefix_by_decoder(std::string_view text, std::size_t count) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length && count > 0) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
    --count;
  }
  return text.substr(0, static_cast<std::size_t>(i));
}

TEST(UnicodeText, PrefixAndLengthAreTheDecodersForEveryCountAndText) {
  const std::string texts[] = {
      "",
      "ascii only",
      "aé",
      "日本語のテキスト",
      "mixed ascii, é, 日本 and \U0001f600 emoji",
      "\U0001f600\U0001f601",
      // Bytes that start no character, a cut sequence at the end, a lone continuation byte.
      "bytes \xff\xfe that are \xc3 no UTF-8 \xe6\x97",
      "\x80\x80"
      "a",
      "ends in a cut \xf0\x9f\x98",
      // Characters of two and three bytes across the eight-byte steps of ASCII runs.
      "1234567\xc3\xa9"
      "abcdefgh\xe6\x97\xa5"
      "ABCDEFGHIJ\xe6\x97",
      "\xc3",              // a lead byte at the end
      "\xed\xa0\x80tail",  // an encoded surrogate
      std::string("with\0nul", 8),
  };
  for (const auto& text : texts) {
    // The decoder's count of characters: the first count whose prefix is the whole text.
    std::size_t length = 0;
    while (prefix_by_decoder(text, length).size() < text.size()) ++length;
    EXPECT_EQ(utf8_length(text), length) << text;
    for (std::size_t count = 0; count <= text.size() + 2; ++count) {
      const auto prefix = utf8_prefix(text, count);
      EXPECT_EQ(prefix, prefix_by_decoder(text, count)) << text << " count " << count;
      EXPECT_EQ(prefix.data(), text.data()) << text << " count " << count;
    }
  }
}

}  // namespace
}  // namespace velmiros::text
