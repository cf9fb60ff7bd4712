// The YAML core schema's reading of a plain scalar.
#include "velmiros/document/yaml_scalar.hpp"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

namespace velmiros::document {
namespace {

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (text == name) return true;
  }
  return false;
}

// An integer of the core schema: decimal with an optional sign, or 0x, 0o, 0b digits.
std::optional<std::int64_t> core_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" falls to the decimal reading and is
  // refused there. "010" has no prefix and reads as 10.
  if (text.size() > 2 && text[0] == '0' && one_of(text.substr(1, 1), {"x", "o", "b"})) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The whole text must be digits: "1979-05-27" stops at the first '-' and ends up as a string.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The negative range is one longer: 9223372036854775808 passes here, and the unsigned
    // subtraction below turns it into INT64_MIN without signed overflow.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> core_float(std::string_view text) {
  if (one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (one_of(text, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (one_of(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would also read the bare words inf and nan; asking for a digit leaves them as
  // strings.
  if (text.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A number too large for a double, such as 1e999, is refused here and stays a string.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Value yaml_plain_scalar_value(std::string_view text) {
  if (one_of(text, {"", "~", "null", "Null", "NULL"})) return Value();
  if (one_of(text, {"true", "True", "TRUE"})) return Value(true);
  if (one_of(text, {"false", "False", "FALSE"})) return Value(false);
  // Integers go first, since core_float would accept "12" as well. A decimal past INT64_MAX fails
  // here and becomes a double. The names above match exactly, so "nULL" stays a string.
  if (auto i = core_integer(text)) return Value(*i);
  if (auto f = core_float(text)) return Value(*f);
  return Value(std::string(text));
}

}  // namespace velmiros::document
