// JSON text read into document values: string values and the places of what follows them, and
// the places of errors inside strings.
#include "velmiros/document/json_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"

namespace velmiros::document {
namespace {

// The characters of a UTF-8 text: its bytes but the continuation bytes of its sequences.
std::uint32_t characters(std::string_view text) {
  return static_cast<std::uint32_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Each string literal read as the JSON library reads it, and every character of it (a byte of
// ASCII, a UTF-8 sequence, each character of an escape) one column of its line: the number
// after it stands where the characters before it say.
TEST(JsonText, StringsReadAsTheLibraryReadsThemAndCountTheirCharacters) {
  const std::string literals[] = {
      R"("")",
      R"("plain")",
      R"("a run longer than sixteen bytes, and then some more of it")",
      R"("run \"quoted\" run")",
      R"("\\\/\b\f\n\r\t")",
      R"("\u00e9t\u00e9 \ud83d\ude00 and more")",
      "\"\xC3\xA9t\xC3\xA9 and \xF0\x9F\x98\x80 among ASCII\"",
      "\"\xE2\x82\xAC\"",
      "\"ends in a sequence \xC3\xA9\"",
      R"("trailing backslash escape \\")",
      R"("{\"key\":[1,2,{\"nested\":\"text\"}]}")",
  };
  for (const auto& literal : literals) {
    SCOPED_TRACE(literal);
    for (const std::string& before : {std::string("["), std::string("\n  [\n")}) {
      const std::string text = before + literal + ", 7]";
      auto value = parse_json(text);
      ASSERT_TRUE(value) << value.error().json_text();
      ASSERT_TRUE(value->is_array());
      const auto& items = value->as_array();
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[0].as_string(), nlohmann::json::parse(literal).get<std::string>());
      const std::string line_start = before.substr(before.rfind('\n') + 1);
      const auto line =
          static_cast<std::uint32_t>(1 + std::count(before.begin(), before.end(), '\n'));
      const auto first = characters(line_start) + 1;
      const auto last = first + characters(literal) - 1;
      EXPECT_EQ(items[0].begin.line, line);
      EXPECT_EQ(items[0].begin.column, first);
      EXPECT_EQ(items[0].end.line, line);
      EXPECT_EQ(items[0].end.column, last);
      EXPECT_EQ(items[1].begin.line, line);
      EXPECT_EQ(items[1].begin.column, last + 3);
    }
    // As an object's key too.
    const std::string member = "{" + literal + ": 1}";
    auto object = parse_json(member);
    ASSERT_TRUE(object) << object.error().json_text();
    ASSERT_EQ(object->as_table().size(), 1u);
    EXPECT_EQ(object->as_table()[0].first, nlohmann::json::parse(literal).get<std::string>());
  }
}

TEST(JsonText, ErrorsInsideStringsNameTheirPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"\"a run with no end", "EOF while parsing a string at line 1 column 18"},
      {"[\"abc\tdef\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"[\"line\nbreak\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\"abc\xFF\"]", "invalid unicode code point at line 1 column 6"},
      {"[\"\xC3\xA9t\xC3\xA9 \xC3\"]", "invalid unicode code point at line 1 column 7"},
      {"[\"abc\\q\"]", "invalid escape at line 1 column 7"},
      {"[\"abc\\u12G4\"]", "invalid escape at line 1 column 10"},
      {"{\n  \"first\": \"value\",\n  \"second\": \"run \\ud800 x\"}",
       "lone leading surrogate in hex escape at line 3 column 23"},
      {"[\"abc\\", "EOF while parsing a string at line 1 column 6"},
      {"{\"key\" \"value\"}", "expected `:` at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().json_text(), c.error) << c.text;
  }
}

// Numbers written again are written from the texts kept for the latest ones: whatever the
// order (a number again at once, after others sharing its slot, after many others), each text
// is the library's own, and each float's double the one its shortest digits read back as.
TEST(JsonNumbers, RepeatedNumbersAreWrittenAsTheFirstTime) {
  std::mt19937_64 random(36);
  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 1.0,
                                 0.5,
                                 0.55,
                                 1e-5,
                                 1e21,
                                 123456789.0,
                                 1e308,
                                 5e-324,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -1.7976931348623157e308};
  std::vector<float> floats = {0.0f,
                               -0.0f,
                               0.5f,
                               0.55f,
                               0.7f,
                               1.0f / 3.0f,
                               1e-45f,
                               3.4e38f,
                               std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::infinity()};
  for (int i = 0; i < 3000; ++i) {
    doubles.push_back(std::bit_cast<double>(random()));
    floats.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
  }
  for (float f : floats) doubles.push_back(static_cast<double>(f));
  const auto library_text = [](double d) {
    return std::isfinite(d) ? nlohmann::json(d).dump() : std::string("null");
  };
  const auto shortest_digits_read_back = [](float f) {
    if (!std::isfinite(f)) return static_cast<double>(f);
    char digits[32];
    const auto written = std::to_chars(digits, digits + sizeof digits, f);
    double d = 0;
    std::from_chars(digits, written.ptr, d);
    return d;
  };
  const auto same_double = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
           (std::isnan(a) && std::isnan(b));
  };
  for (const int pass : {0, 1, 2}) {
    for (std::size_t n = 0; n < doubles.size(); ++n) {
      // Forward, backward, and each number twice in a row.
      const std::size_t i = pass == 1 ? doubles.size() - 1 - n : n;
      for (int again = 0; again < (pass == 2 ? 2 : 1); ++again) {
        std::string out = "[";
        append_dumped_json_double(out, doubles[i]);
        ASSERT_EQ(out, "[" + library_text(doubles[i])) << "pass " << pass << ", number " << i;
      }
    }
    for (std::size_t n = 0; n < floats.size(); ++n) {
      const std::size_t i = pass == 1 ? floats.size() - 1 - n : n;
      for (int again = 0; again < (pass == 2 ? 2 : 1); ++again) {
        ASSERT_TRUE(same_double(detail::float_as_shortest_double(floats[i]),
                                shortest_digits_read_back(floats[i])))
            << "pass " << pass << ", float " << i;
      }
    }
  }
}

}  // namespace
}  // namespace velmiros::document
