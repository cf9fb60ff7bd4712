// The JSON string writer against the plain byte-by-byte definition of its escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/document/value.hpp"

namespace velmiros::document {
namespace {

// One byte at a time: '"', '\' and the control characters escaped (the seven with a short form
// by it, the others as \u00XX), every other byte as it is.
std::string quoted_byte_by_byte(std::string_view text) {
  static const std::pair<char, std::string_view> kShort[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const auto* named = std::ranges::find(kShort, ch, &std::pair<char, std::string_view>::first);
    if (named != std::end(kShort)) {
      out += named->second;
    } else if (c < 0x20) {
      char code[7];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

TEST(JsonQuote, EveryByteAtEveryPlaceOfAWordIsWrittenAsByteByByte) {
  // Lengths around the sixteen- and eight-byte steps, each byte value at each place, on ASCII
  // and on fillers of bytes of 0x80 and more (as UTF-8 texts hold) next to the one tested.
  for (const char filler : {'a', '\xC3'}) {
    for (std::size_t length = 1; length <= 41; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string text(length, filler);
          text[at] = static_cast<char>(byte);
          std::string out = "[";
          append_quoted_json_string(out, text);
          ASSERT_EQ(out, "[" + quoted_byte_by_byte(text))
              << "length " << length << ", byte " << byte << " at " << at;
        }
      }
    }
  }
}

TEST(JsonQuote, TextsWithEscapesInRunsAndAtWordEdgesAreWrittenAsByteByByte) {
  const std::string cases[] = {
      "",
      "plain ascii text that is longer than several words of eight bytes",
      "\"quoted\" \\path\\ \n\r\t\b\f\x01\x1f end",
      std::string("\0\0\0\0\0\0\0\0\0", 9),
      "1234567\"1234567\\1234567\n1234567",
      "\"\"\"\"\"\"\"\"\\\\\\\\\\\\\\\\",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7f \xff\xfe 0x20: ! # [ ] ^ _ ` { } ~",
      std::string(70'000, 'x') + "\n" + std::string(13, 'y') + "\"",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(quote_json_string(text), quoted_byte_by_byte(text)) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace velmiros::document
