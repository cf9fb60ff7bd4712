// JSON5 text parsed into a tree that keeps what the foreign records need to read it: object
// members in the order of the text with their names resolved (repeats kept), each number as
// the literal written, and where every value starts. Numbers are converted only when a record
// reads them, so that a value a record drops unread can never fail the reading.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::migrate {

struct Json5Node {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // A string's decoded text, or a number's literal as written (sign included).
  std::string text;
  std::vector<Json5Node> items;
  std::vector<std::pair<std::string, Json5Node>> members;
  document::SourcePos pos;

  bool is_null() const { return kind == Kind::Null; }
};

// Nesting deeper than this is refused: the parser descends once per level.
inline constexpr std::size_t kMaxJson5Nesting = 128;

// The one value of a JSON5 text (comments, trailing commas, single quotes, bare keys,
// hexadecimal, Infinity and NaN allowed). A syntax error carries its place.
std::expected<Json5Node, document::ReadError> parse_json5(std::string_view text);

// A number literal read as a number of the document model: an integer when it is written in
// hexadecimal or in decimal without ".", "e" or "E"; a 64-bit float otherwise (NaN and
// infinities kept). Fails with "error parsing integer", "error parsing hex" or
// "error parsing number: too large".
std::expected<document::Value, document::ReadError> json5_number(const Json5Node& number);

// A number literal read as a 64-bit float, hexadecimal digits limited to 32 bits.
std::expected<double, document::ReadError> json5_number_as_double(const Json5Node& number);

// The node as a free-form JSON value: NaN and infinities become null, objects hold their
// members in byte order of the names, a repeated name keeping its later value. Fails on a
// number that cannot be read, at any depth.
std::expected<document::Value, document::ReadError> json5_to_value(const Json5Node& node);

// "invalid type: <what was found>, expected <expected>" at the node.
document::ReadError json5_invalid_type(const Json5Node& node, std::string_view expected);

}  // namespace velmiros::migrate
