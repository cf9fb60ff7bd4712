// The result helpers: VELMIROS_TRY passing the first error up, and the and-then and map forms.
#include "velmiros/base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmiros::base {
namespace {

// Follows a failure through std::expected: parse_digit creates the error, sum_of_two and
// check_digit hand it up through the macros, and the tests compare the values and texts that come
// out.
struct ParseError {
  std::string text;
};

std::expected<int, ParseError> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(ParseError{std::string("not a digit: ") + c});
  // The standard keeps '0' to '9' consecutive, so '7' - '0' is 7.
  return c - '0';
}

std::expected<int, ParseError> sum_of_two(char a, char b) {
  // A bad first character returns here, before b is parsed, so ('x', 'y') reports x.
  VELMIROS_TRY(int first, parse_digit(a));
  VELMIROS_TRY(int second, parse_digit(b));
  return first + second;
}

Status<ParseError> check_digit(char c) {
  // The digit is dropped; only an error matters to this caller.
  VELMIROS_TRY_STATUS(parse_digit(c));
  return {};
}

TEST(Result, TryPassesTheFirstErrorUpAndTheValuesOn) {
  EXPECT_EQ(sum_of_two('3', '4'), 7);
  ASSERT_FALSE(sum_of_two('x', 'y'));
  EXPECT_EQ(sum_of_two('x', 'y').error().text, "not a digit: x");
  EXPECT_EQ(sum_of_two('1', 'y').error().text, "not a digit: y");
  EXPECT_TRUE(check_digit('5'));
  EXPECT_EQ(check_digit('a').error().text, "not a digit: a");
}

TEST(Result, AndThenAndMapsReshapeOnlyTheirSide) {
  auto doubled =
      and_then(parse_digit('4'), [](int v) -> std::expected<int, ParseError> { return v * 2; });
  EXPECT_EQ(doubled, 8);

  bool called = false;
  auto skipped = and_then(parse_digit('z'), [&](int) -> std::expected<int, ParseError> {
    called = true;
    return 0;
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(skipped.error().text, "not a digit: z");

  auto as_text = map_value(parse_digit('9'), [](int v) { return std::to_string(v); });
  EXPECT_EQ(as_text, std::string("9"));

  // The error becomes its text's length, 14 here, while the value type stays int.
  auto as_code = map_error(parse_digit('q'), [](const ParseError& e) { return e.text.size(); });
  static_assert(std::is_same_v<decltype(as_code), std::expected<int, std::size_t>>);
  EXPECT_EQ(as_code.error(), std::string("not a digit: q").size());
  // The mapper would give 0, so 2 shows that a value bypasses it.
  EXPECT_EQ(map_error(parse_digit('2'), [](const ParseError&) { return 0; }), 2);
}

}  // namespace
}  // namespace velmiros::base
