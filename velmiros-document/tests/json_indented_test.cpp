// The indented JSON writer against nlohmann's own indented text of the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"

namespace velmiros::document {
namespace {

// What the writer stands for: nlohmann's text of the value, each line moved by `margin`.
std::string nlohmann_text(const Value& value, std::size_t margin) {
  const auto text = to_json(value).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string moved(margin, ' ');
  for (const char c : text) {
    moved += c;
    if (c == '\n') moved.append(margin, ' ');
  }
  return moved;
}

// A table of `count` keys in descending order, every third one repeated at the end with
// another value, and keys that only differ in their length or a last byte.
Value many_keys(int count) {
  Table table;
  for (int i = count; i > 0; --i) table.emplace_back("k" + std::to_string(i), Value(i));
  for (int i = 1; i <= count; i += 3) table.emplace_back("k" + std::to_string(i), Value(-i));
  table.emplace_back("k", Value("short"));
  table.emplace_back("K", Value("upper"));
  table.emplace_back("k\xC3\xA9", Value("accent"));
  return Value(std::move(table));
}

TEST(JsonIndented, EveryKindOfValueIsWrittenAsNlohmannIndentsIt) {
  const double inf = std::numeric_limits<double>::infinity();
  const Value cases[] = {
      Value(),
      Value(true),
      Value(false),
      Value(std::int64_t{0}),
      Value(std::int64_t{-9'223'372'036'854'775'807} - 1),
      Value::from_unsigned(18'446'744'073'709'551'615u),
      Value(0.0),
      Value(-0.0),
      Value(static_cast<double>(0.8f)),
      Value(1e39),
      Value(1.5e-7),
      Value(123456789012345678.0),
      Value(2.0),
      Value(std::nan("")),
      Value(inf),
      Value(-inf),
      Value(""),
      Value("plain"),
      Value("\"quoted\" \\ \n\r\t\b\f\x01\x1f\x7f"),
      Value("caf\xC3\xA9 \xF0\x9F\x98\x80"),
      Value("not UTF-8 \xff\xfe and cut \xC3"),
      Value(DateTimeText{"1979-05-27T07:32:00Z"}),
      Value(Array{}),
      Value(Table{}),
      Value(Array{Value(1), Value("two"), Value(Array{}), Value(Table{}), Value(Array{Value(3)})}),
      // Keys out of order, repeated (the last value stands), empty, escaped and not ASCII.
      Value(
          Table{{"zeta", Value(1)},
                {"alpha", Value(Table{{"b", Value(Array{Value(true), Value()})}, {"a", Value(2)}})},
                {"alpha", Value("last alpha")},
                {"", Value(0.25)},
                {"line\nbreak", Value("x")},
                {"\xC3\xA9t\xC3\xA9", Value(Array{Value(Table{{"k", Value("v")}})})},
                {"Zed", Value(Table{{"\xff", Value(3)}})}}),
      Value(
          Array{Value(Table{{"deep", Value(Array{Value(Array{Value(Table{{"d", Value()}})})})}})}),
      // Tables of a record's size and larger, each with repeated keys.
      many_keys(5),
      many_keys(20),
      many_keys(40),
  };
  for (const std::size_t margin : {0u, 4u}) {
    for (const auto& value : cases) {
      std::string out = "kept|";
      append_indented_json(out, value, margin);
      EXPECT_EQ(out, "kept|" + nlohmann_text(value, margin))
          << "margin " << margin << ": " << nlohmann_text(value, 0);
    }
  }
}

}  // namespace
}  // namespace velmiros::document
