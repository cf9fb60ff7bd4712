// The nesting scan in front of the JSON parser: depths outside strings, the place of the first
// bracket too deep, and the two parse forms refusing deep text that a copy could not survive.
#include "velmiros/base/json_read.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace velmiros::base {
namespace {

std::string nested(std::size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonRead, MeasuresNestingOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const std::vector<Case> cases = {
      {"1", 0},
      {"{}", 1},
      {R"({"a":[1,{"b":[]}],"c":{}})", 4},
      {R"(["[[[[", "\"{{{{", "\\"])", 1},
      {R"({"a\\":"]]]]"})", 1},
      {"]]]][", 1},  // stray closers do not go below zero
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
}

TEST(JsonRead, NamesThePlaceOfTheFirstBracketBeyondTheLimit) {
  EXPECT_FALSE(json_nesting_beyond(nested(128)));
  auto place = json_nesting_beyond(nested(129));
  ASSERT_TRUE(place);
  EXPECT_EQ(place->line, 1u);
  EXPECT_EQ(place->column, 129u);
  place = json_nesting_beyond("{\"a\":\n  [[[\n", 2);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->line, 2u);
  EXPECT_EQ(place->column, 4u);
}

TEST(JsonRead, RefusesTextTooDeepToCopyAndReadsEverythingElseAsTheLibraryDoes) {
  // Deep enough that a copy or a dump of the parsed value overflows the stack.
  const std::string deep = "{\"fact\":" + nested(150'000) + "}";
  const nlohmann::json refused = parse_json_or_discarded(deep);
  EXPECT_TRUE(refused.is_discarded());
  const nlohmann::json copy = refused;
  EXPECT_TRUE(copy.is_discarded());
  try {
    (void)parse_json_or_throw(deep);  // only the throw is wanted
    ADD_FAILURE() << "no parse error";
  } catch (const nlohmann::json::parse_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "[json.exception.parse_error.101] parse error at line 1, column 136: recursion "
              "limit exceeded");
  }

  EXPECT_EQ(parse_json_or_discarded(nested(128)), nlohmann::json::parse(nested(128)));
  EXPECT_EQ(parse_json_or_throw(R"({"a":[1,"[["]})"), nlohmann::json::parse(R"({"a":[1,"[["]})"));
  EXPECT_TRUE(parse_json_or_discarded("{\"a\":").is_discarded());
  // Only the throw is wanted.
  EXPECT_THROW((void)parse_json_or_throw("[1,]"), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_json_or_discarded(nested(3), 2).is_discarded());
}

}  // namespace
}  // namespace velmiros::base
