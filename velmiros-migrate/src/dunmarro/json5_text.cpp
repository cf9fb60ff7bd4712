// The JSON5 parser of the foreign configuration and the conversion of its numbers and values.
#include "velmiros/migrate/dunmarro/json5_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace velmiros::migrate {
namespace {

using document::ReadError;
using document::SourcePos;
using document::Value;

// Turns JSON5 text into a tree of nodes with source positions, then turns those nodes into
// document values or into type errors. Parsing is recursive descent over one cursor, and the first
// error ends it and travels up through std::expected. Numbers stay as literal text in the tree, so
// each caller later picks a conversion: json5_number keeps integers and floats apart, while
// json5_number_as_double gives a double for both. A number can therefore parse well and still fail
// on conversion, and that error points at the position stored in its node.
ReadError error_at(std::string message, SourcePos pos) {
  ReadError error = document::read_errors::custom(std::move(message));
  error.position = pos;
  error.end_position = pos;
  return error;
}

// Encodes one code point as one to four UTF-8 bytes: the lead byte carries the length mark and the
// top bits, and each further byte carries six bits. For example 0x20AC falls in the third range
// and gives E2 82 AC. Surrogates aren't filtered here; unicode_escape replaces them before
// calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, so callers use the
// sign both to test for a digit and to end a run of them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte from 0x80 up counts as an identifier character, so UTF-8 names pass through whole
// without being decoded. The parameter is unsigned because a plain char may be negative, and the
// 0x80 test would then fail; callers cast first.
bool is_identifier_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}

bool is_identifier_part(unsigned char c) {
  return is_identifier_start(c) || (c >= '0' && c <= '9');
}

// A single-use cursor over the text: document() is called once, and at_, line_ and column_ then
// only move forward, except where a method steps back on purpose. The parse methods expect the
// cursor on the first character of their construct and leave it just past the last one. The text
// is only viewed, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Accepts exactly one value with blanks and comments around it. Empty text fails in parse_value
  // as an unexpected end, and anything left after the value is reported at its first character.
  std::expected<Json5Node, ReadError> document() {
    // A byte order mark may open the file.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") advance(3);
    if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
    auto value = parse_value(0);
    if (!value) return value;
    if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
    if (at_ < text_.size()) return std::unexpected(unexpected_here());
    return value;
  }

 private:
  SourcePos here() const { return {line_, column_}; }

  // Moves by bytes but counts columns by code points: UTF-8 continuation bytes (10xxxxxx) leave
  // the column alone, so a two-byte letter adds one column. A line feed starts the next line at
  // column 1. Moving past the end stops at the end, so callers may ask for more than is left.
  void advance(std::size_t count = 1) {
    for (std::size_t i = 0; i < count && at_ < text_.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }

  bool starts(std::string_view prefix) const { return text_.substr(at_).starts_with(prefix); }

  ReadError unexpected_here() const {
    if (at_ >= text_.size()) return error_at("unexpected end of JSON5 text", here());
    const unsigned char c = static_cast<unsigned char>(text_[at_]);
    // Printable ASCII is shown as it is and any other byte as two hex digits, so byte 0xC3 reads
    // \xc3 and the message never carries half of a UTF-8 sequence.
    std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c))
                                              : "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) +
                                                    "0123456789abcdef"[c & 15];
    return error_at("unexpected character '" + shown + "' in JSON5 text", here());
  }

  // Skips any mix of blanks and comments and succeeds even when there are none. An unterminated
  // block comment is the one failure.
  std::expected<void, ReadError> skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        advance();
      } else if (starts("\xC2\xA0") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
                 starts("\xEF\xBB\xBF")) {
        // The no-break space takes two bytes in UTF-8; the line separator, the paragraph separator
        // and the byte order mark take three.
        advance(starts("\xC2\xA0") ? 2 : 3);
      } else if (starts("//")) {
        while (at_ < text_.size() && text_[at_] != '\n') advance();
      } else if (starts("/*")) {
        const SourcePos open = here();
        advance(2);
        while (at_ < text_.size() && !starts("*/")) advance();
        // The error points to where the comment opened, since the end of the text would tell the
        // reader little.
        if (at_ >= text_.size()) return std::unexpected(error_at("unterminated comment", open));
        advance(2);
      } else {
        break;
      }
    }
    return {};
  }

  // Chooses the rule by the first character, and whatever fits no other form goes to parse_number,
  // which also reports characters that start no value. The outermost value has depth 0 and each
  // array or object passes depth + 1 to its children; the limit bounds the recursion, and so the
  // stack, for this parser and for json5_to_value, which walks the same tree.
  std::expected<Json5Node, ReadError> parse_value(std::size_t depth) {
    if (depth > kMaxJson5Nesting) {
      return std::unexpected(error_at(
          "JSON5 text nested deeper than " + std::to_string(kMaxJson5Nesting) + " levels", here()));
    }
    if (at_ >= text_.size()) return std::unexpected(unexpected_here());
    Json5Node node;
    node.pos = here();
    const char c = text_[at_];
    if (c == '{') return parse_object(std::move(node), depth);
    if (c == '[') return parse_array(std::move(node), depth);
    if (c == '"' || c == '\'') {
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      node.kind = Json5Node::Kind::String;
      node.text = std::move(*text);
      return node;
    }
    // Since word() checks what follows, "nullable" isn't taken for null; it goes on to
    // parse_number and is refused there.
    if (word("null")) {
      node.kind = Json5Node::Kind::Null;
      advance(4);
      return node;
    }
    if (word("true") || word("false")) {
      node.kind = Json5Node::Kind::Boolean;
      node.boolean = c == 't';
      advance(node.boolean ? 4 : 5);
      return node;
    }
    return parse_number(std::move(node));
  }

  // A literal word at the current place, not followed by more identifier characters.
  bool word(std::string_view w) const {
    if (!starts(w)) return false;
    const std::size_t after = at_ + w.size();
    return after >= text_.size() || !is_identifier_part(static_cast<unsigned char>(text_[after]));
  }

  // Checks the form of a number and keeps its literal text, sign included, without computing a
  // value. Accepted are an optional sign followed by Infinity, NaN, hex digits after 0x, or a
  // decimal with an optional fraction and exponent.
  std::expected<Json5Node, ReadError> parse_number(Json5Node node) {
    const std::size_t start = at_;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) advance();
    if (word("Infinity") || word("NaN")) {
      advance(text_[at_] == 'I' ? 8 : 3);
    } else if (starts("0x") || starts("0X")) {
      advance(2);
      const std::size_t digits = at_;
      while (at_ < text_.size() && hex_digit(text_[at_]) >= 0) advance();
      if (at_ == digits) return std::unexpected(unexpected_here());
    } else {
      // Set by a digit on either side of the point, so ".5" and "5." both pass while a lone "." or
      // a lone sign doesn't.
      bool any = false;
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
        advance();
        any = true;
      }
      if (at_ < text_.size() && text_[at_] == '.') {
        advance();
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
          advance();
          any = true;
        }
      }
      if (!any) {
        at_ = start;
        return std::unexpected(unexpected_here());
      }
      if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
        advance();
        if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) advance();
        const std::size_t digits = at_;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
          advance();
        }
        // An exponent mark needs at least one digit after its optional sign, so "1e" and "1e+"
        // fail here.
        if (at_ == digits) return std::unexpected(unexpected_here());
      }
    }
    // A number must not run into a name: "12px" stops at the p instead of being read as 12
    // followed by something else.
    if (at_ < text_.size() && is_identifier_part(static_cast<unsigned char>(text_[at_]))) {
      return std::unexpected(unexpected_here());
    }
    node.kind = Json5Node::Kind::Number;
    node.text = std::string(text_.substr(start, at_ - start));
    return node;
  }

  // Reads exactly count hex digits after the escape letter, which the caller has already passed.
  // The end of the text counts as a bad digit, and the error points at the first place that
  // doesn't fit.
  std::expected<std::uint32_t, ReadError> hex_escape(int count) {
    std::uint32_t cp = 0;
    for (int i = 0; i < count; ++i) {
      const int d = at_ < text_.size() ? hex_digit(text_[at_]) : -1;
      if (d < 0) return std::unexpected(error_at("invalid escape in JSON5 string", here()));
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return cp;
  }

  // Gives a code point that is never a surrogate, so append_utf8 always receives something UTF-8
  // can encode.
  std::expected<std::uint32_t, ReadError> unicode_escape() {
    auto cp = hex_escape(4);
    if (!cp) return cp;
    // A high surrogate takes the low one of the next escape; a lone one is kept as U+FFFD.
    if (*cp >= 0xD800 && *cp < 0xDC00 && starts("\\u")) {
      // The place is saved with its line and column because the next escape may turn out not to be
      // a low surrogate. It is then read again as an escape of its own, and if it is malformed,
      // that second reading reports it.
      const std::size_t back = at_;
      const auto back_line = line_;
      const auto back_column = column_;
      advance(2);
      auto low = hex_escape(4);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      at_ = back;
      line_ = back_line;
      column_ = back_column;
    }
    if (*cp >= 0xD800 && *cp < 0xE000) return 0xFFFD;
    return cp;
  }

  // Expects the cursor on the opening quote and ends only at the same kind of quote, so the other
  // kind may stand inside unescaped. The result has its escapes resolved and leaves out the
  // quotes.
  std::expected<std::string, ReadError> parse_string() {
    const char quote = text_[at_];
    const SourcePos open = here();
    advance();
    std::string out;
    while (true) {
      if (at_ >= text_.size()) return std::unexpected(error_at("unterminated JSON5 string", open));
      const char c = text_[at_];
      if (c == quote) {
        advance();
        return out;
      }
      // Only a bare line break is refused; one after a backslash is a continuation and is handled
      // among the escapes below.
      if (c == '\n' || c == '\r') {
        return std::unexpected(error_at("line break inside a JSON5 string", here()));
      }
      if (c != '\\') {
        out.push_back(c);
        advance();
        continue;
      }
      advance();
      if (at_ >= text_.size()) return std::unexpected(error_at("unterminated JSON5 string", open));
      const char e = text_[at_];
      // The order of these branches matters: \0 is a NUL only when no digit follows, and other
      // digits are refused further down, before the last branch could take them as plain
      // characters.
      if (auto escaped = simple_escape(e)) {
        out.push_back(*escaped);
        advance();
      } else if (e == '0' && !(at_ + 1 < text_.size() &&
                               std::isdigit(static_cast<unsigned char>(text_[at_ + 1])))) {
        out.push_back('\0');
        advance();
      } else if (e == 'x') {
        advance();
        auto cp = hex_escape(2);
        if (!cp) return std::unexpected(cp.error());
        // The two digits name a code point, not a raw byte: \xE9 becomes U+00E9 and is stored as
        // the two bytes C3 A9.
        append_utf8(out, *cp);
      } else if (e == 'u') {
        advance();
        auto cp = unicode_escape();
        if (!cp) return std::unexpected(cp.error());
        append_utf8(out, *cp);
      } else if (e == '\n' || e == '\r') {
        // A line continuation: the backslash and the line end stand for nothing.
        advance();
        // A carriage return and line feed pair is one line end, so both go; otherwise the line
        // feed would be met as a bare line break in the next round.
        if (e == '\r' && at_ < text_.size() && text_[at_] == '\n') advance();
      } else if (starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9")) {
        advance(3);
      } else if (std::isdigit(static_cast<unsigned char>(e))) {
        return std::unexpected(error_at("invalid escape in JSON5 string", here()));
      } else {
        // Any other escaped character stands for itself, so \q gives q. For a multi-byte character
        // only the first byte is added here, and the rest follow as ordinary characters.
        out.push_back(e);
        advance();
      }
    }
  }

  static std::optional<char> simple_escape(char e) {
    switch (e) {
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'v':
        return '\v';
      case '\\':
        return '\\';
      case '"':
        return '"';
      case '\'':
        return '\'';
      default:
        return std::nullopt;
    }
  }

  // A quoted key follows the string rules; an unquoted one is the longest run of identifier bytes
  // that doesn't start with a digit. Words such as null are fine as keys, and while an empty key
  // can be written in quotes, an empty unquoted one is an error.
  std::expected<std::string, ReadError> parse_key() {
    if (at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\'')) return parse_string();
    std::string out;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (out.empty() ? !is_identifier_start(c) : !is_identifier_part(c)) break;
      out.push_back(static_cast<char>(c));
      advance();
    }
    if (out.empty()) return std::unexpected(unexpected_here());
    return out;
  }

  // Expects the cursor on the opening brace. Members keep their source order and repeated names
  // are all kept; json5_to_value later lets the last one win.
  std::expected<Json5Node, ReadError> parse_object(Json5Node node, std::size_t depth) {
    node.kind = Json5Node::Kind::Object;
    advance();
    while (true) {
      if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
      if (at_ < text_.size() && text_[at_] == '}') {
        advance();
        return node;
      }
      auto key = parse_key();
      if (!key) return std::unexpected(key.error());
      if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
      if (at_ >= text_.size() || text_[at_] != ':') return std::unexpected(unexpected_here());
      advance();
      if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
      auto value = parse_value(depth + 1);
      if (!value) return value;
      node.members.emplace_back(std::move(*key), std::move(*value));
      if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
      if (at_ < text_.size() && text_[at_] == ',') {
        // After a comma the loop starts over and may meet the closing brace at once, which is how
        // a trailing comma is allowed. A comma with no member before it fails in parse_key.
        advance();
      } else if (at_ < text_.size() && text_[at_] == '}') {
        continue;
      } else {
        return std::unexpected(unexpected_here());
      }
    }
  }

  std::expected<Json5Node, ReadError> parse_array(Json5Node node, std::size_t depth) {
    node.kind = Json5Node::Kind::Array;
    advance();
    while (true) {
      if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
      if (at_ < text_.size() && text_[at_] == ']') {
        advance();
        return node;
      }
      auto value = parse_value(depth + 1);
      if (!value) return value;
      node.items.push_back(std::move(*value));
      if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
      if (at_ < text_.size() && text_[at_] == ',') {
        advance();
      } else if (at_ < text_.size() && text_[at_] == ']') {
        // The closing bracket isn't consumed here: the top of the loop does that, so there is a
        // single exit for empty arrays, trailing commas and plain endings.
        continue;
      } else {
        return std::unexpected(unexpected_here());
      }
    }
  }

  std::string_view text_;
  // Byte offset of the next unread character; equal to the text size at the end. Code that sets it
  // directly, not through advance(), must see to line_ and column_ itself.
  std::size_t at_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

// A number literal split for conversion. The body is a view into the literal, so the node that
// holds the text must outlive it.
struct NumberParts {
  bool negative = false;
  std::string_view body;  // the literal without its sign
};

NumberParts split_sign(std::string_view literal) {
  NumberParts parts{.body = literal};
  if (!literal.empty() && (literal[0] == '+' || literal[0] == '-')) {
    parts.negative = literal[0] == '-';
    parts.body.remove_prefix(1);
  }
  return parts;
}

// Expects the sign to be gone already, since the prefix is looked for at the very start.
bool is_hex(std::string_view body) {
  return body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
}

// Reads the digits after 0x and applies the sign afterwards. Call it only when is_hex holds, as
// the first two characters are dropped unseen.
std::expected<std::int64_t, ReadError> hex_value(const Json5Node& node, NumberParts parts) {
  std::string_view digits = parts.body.substr(2);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  std::uint64_t value = 0;
  // Leading zeros are gone by now, so the limit counts significant digits: 0x000000001F is 31,
  // while nine significant digits fail. Eight digits reach at most 4294967295, so neither the
  // parse nor the negation can overflow.
  if (digits.size() > 8) return std::unexpected(error_at("error parsing hex", node.pos));
  std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  const auto signed_value = static_cast<std::int64_t>(value);
  return parts.negative ? -signed_value : signed_value;
}

// Converts any literal that isn't hex, whole numbers included, so a value too big for 64-bit
// integers can still pass here with rounding.
std::expected<double, ReadError> decimal_double(const Json5Node& node, NumberParts parts) {
  if (parts.body == "Infinity") {
    return parts.negative ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
  }
  if (parts.body == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // strtod reads ".5" and "5." as JSON5 writes them; the text was checked by the parser.
  const std::string text(parts.body);
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The word Infinity was answered above, so an infinite result here means that the literal
  // overflowed, as 1e400 does.
  if (std::isinf(value)) {
    return std::unexpected(error_at("error parsing number: too large", node.pos));
  }
  return parts.negative ? -value : value;
}

}  // namespace

std::expected<Json5Node, ReadError> parse_json5(std::string_view text) {
  return Parser(text).document();
}

// Gives an integer value for hex and for plain digits, and a float for everything else. Whole
// numbers outside the signed 64-bit range are an error, not rounded: 9223372036854775808 fails.
std::expected<Value, ReadError> json5_number(const Json5Node& number) {
  const NumberParts parts = split_sign(number.text);
  if (is_hex(parts.body)) {
    auto value = hex_value(number, parts);
    if (!value) return std::unexpected(value.error());
    return Value(*value);
  }
  // A point, an exponent or the capitals of Infinity and NaN mark a float. Hex must be handled
  // before this test, because 0x1E contains an E.
  const bool integer = parts.body.find_first_of(".eEIN") == std::string_view::npos;
  if (integer) {
    std::int64_t value = 0;
    // std::from_chars takes a leading minus but no plus, so the text is used with its sign unless
    // that sign is a plus.
    const std::string text = std::string(number.text.starts_with('+') ? parts.body : number.text);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(error_at("error parsing integer", number.pos));
    }
    return Value(value);
  }
  auto value = decimal_double(number, parts);
  if (!value) return std::unexpected(value.error());
  return Value(*value);
}

// For callers that want a double whatever the spelling. Unlike json5_number it doesn't send whole
// numbers through a 64-bit integer first; only hex goes that way, with its eight-digit limit.
std::expected<double, ReadError> json5_number_as_double(const Json5Node& number) {
  const NumberParts parts = split_sign(number.text);
  if (is_hex(parts.body)) {
    auto value = hex_value(number, parts);
    if (!value) return std::unexpected(value.error());
    return static_cast<double>(*value);
  }
  return decimal_double(number, parts);
}

// Converts a whole tree depth first, and the first number that can't be converted fails all of it.
// Both the begin and the end of each value are set to where its node starts.
std::expected<Value, ReadError> json5_to_value(const Json5Node& node) {
  Value out;
  switch (node.kind) {
    case Json5Node::Kind::Null:
      break;
    case Json5Node::Kind::Boolean:
      out = Value(node.boolean);
      break;
    case Json5Node::Kind::String:
      out = Value(node.text);
      break;
    case Json5Node::Kind::Number: {
      auto number = json5_number(node);
      if (!number) return number;
      // NaN and the infinities become a null value here, though json5_number itself returns them
      // as floats.
      if (number->kind() == Value::Kind::Float && !std::isfinite(number->as_float())) {
        out = Value();
      } else {
        out = std::move(*number);
      }
      break;
    }
    case Json5Node::Kind::Array: {
      document::Array items;
      for (const auto& item : node.items) {
        auto value = json5_to_value(item);
        if (!value) return value;
        items.push_back(std::move(*value));
      }
      out = Value(std::move(items));
      break;
    }
    case Json5Node::Kind::Object: {
      // Collecting in a map first orders the members by name and settles duplicates: for {b: 1, a:
      // 2, b: 3} the table holds a = 2, then b = 3.
      std::map<std::string, Value> members;
      for (const auto& [name, member] : node.members) {
        auto value = json5_to_value(member);
        if (!value) return value;
        members.insert_or_assign(name, std::move(*value));
      }
      document::Table table;
      for (auto& [name, value] : members) table.emplace_back(name, std::move(value));
      out = Value(std::move(table));
      break;
    }
  }
  out.begin = node.pos;
  out.end = node.pos;
  return out;
}

namespace {

// A found string as an error names it: between double quotes, with a double quote, a
// backslash, a tab, a carriage return and a line feed as backslash sequences and every other
// control character as \u{hex}.
std::string quoted_found_text(std::string_view text) {
  constexpr char kDigits[] = "0123456789abcdef";
  auto code_point = [&](std::string& out, unsigned value) {
    out += "\\u{";
    if (value >= 16) out.push_back(kDigits[value / 16]);
    out.push_back(kDigits[value % 16]);
    out += "}";
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      code_point(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the second block of control characters.
      code_point(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

// Builds the error for a node whose kind isn't the expected one. Arrays and objects are
// represented by empty values, so their contents are neither converted nor able to fail.
ReadError json5_invalid_type(const Json5Node& node, std::string_view expected) {
  Value found;
  switch (node.kind) {
    case Json5Node::Kind::Null:
      break;
    case Json5Node::Kind::Boolean:
      found = Value(node.boolean);
      break;
    case Json5Node::Kind::String:
      found = Value(node.text);
      break;
    case Json5Node::Kind::Number: {
      auto number = json5_number(node);
      // A number that can't be converted reports that failure in place of the type mismatch.
      if (!number) return number.error();
      found = std::move(*number);
      break;
    }
    case Json5Node::Kind::Array:
      found = Value(document::Array{});
      break;
    case Json5Node::Kind::Object:
      found = Value(document::Table{});
      break;
  }
  ReadError error = document::read_errors::invalid_type(found, expected);
  if (node.kind == Json5Node::Kind::String) {
    // Only strings get their message replaced, so that the found text is quoted and escaped by
    // quoted_found_text; the rest of the error stays as invalid_type made it.
    error.message = "invalid type: string " + quoted_found_text(node.text) + ", expected " +
                    std::string(expected);
  }
  error.position = node.pos;
  error.end_position = node.pos;
  return error;
}

}  // namespace velmiros::migrate
