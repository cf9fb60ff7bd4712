// A small JSON parser that keeps places, member order and repeated keys, and bounds nesting.
// nlohmann's own parser drops repeated keys silently and does not tell where a value stood,
// which the record reader needs for its errors.
#include "velmiros/document/json_text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "latest_by_bits.hpp"
#include "velmiros/base/concurrency/kept_by_key.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::document {
namespace {

class JsonParser {
 public:
  JsonParser(std::string_view text, std::size_t max_depth, bool keep_prefix = false)
      : text_(text), max_depth_(max_depth), keep_prefix_(keep_prefix) {}

  std::expected<Value, ReadError> parse_document() {
    skip_ws();
    auto value = parse_value(0);
    if (!value) return value;
    skip_ws();
    if (pos_ < text_.size()) {
      if (keep_prefix_) prefix_ = *value;
      advance();
      return fail("trailing characters");
    }
    return value;
  }

  // After a failed parse_document with keep_prefix: what parsed before the fault.
  std::optional<Value>& prefix() { return prefix_; }

 private:
  std::string_view text_;
  std::size_t max_depth_;
  // On a syntax fault, keep the containers parsed so far, each closed at the fault; a failing
  // container hands its part to the one around it through prefix_.
  bool keep_prefix_ = false;
  std::optional<Value> prefix_;
  std::size_t pos_ = 0;
  // Place of the last consumed character.
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 0;

  SourcePos here() const { return SourcePos{line_, column_}; }
  // A container the fault left open ends just past it: what it lacks is found after the fault.
  static SourcePos past(SourcePos at) { return SourcePos{at.line, at.column + 1}; }

  std::unexpected<ReadError> fail(std::string message) const {
    return std::unexpected(ReadError{std::move(message), {}, here(), here(), nullptr});
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  char advance() {
    char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    return c;
  }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      advance();
    }
  }

  std::expected<Value, ReadError> parse_value(std::size_t depth) {
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case '{':
        return parse_object(depth);
      case '[':
        return parse_array(depth);
      case '"': {
        advance();
        SourcePos begin = here();
        auto s = parse_string_body();
        if (!s) return std::unexpected(s.error());
        Value v(std::move(*s));
        v.begin = begin;
        v.end = here();
        return v;
      }
      case 't':
        return parse_literal("true", Value(true));
      case 'f':
        return parse_literal("false", Value(false));
      case 'n':
        return parse_literal("null", Value());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        advance();
        return fail("expected value");
    }
  }

  std::expected<Value, ReadError> parse_literal(std::string_view word, Value value) {
    advance();
    value.begin = here();
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return fail("EOF while parsing a value");
      if (advance() != word[i]) return fail("expected ident");
    }
    value.end = here();
    return value;
  }

  std::expected<Value, ReadError> parse_number() {
    std::size_t start = pos_;
    SourcePos begin{line_, column_ + 1};
    bool negative = false;
    bool is_float = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end()) return fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) return fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    Value v;
    if (!is_float) {
      if (negative) {
        std::int64_t i = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        // "-0" has no integer of its own: it is the float negative zero, so that a float keeps
        // its sign and an integer field refuses it as it refuses any other minus sign.
        if (r.ec == std::errc()) v = i == 0 ? Value(-0.0) : Value(i);
      } else {
        std::uint64_t u = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (r.ec == std::errc()) v = Value::from_unsigned(u);
      }
      if (v.is_null()) is_float = true;  // too large for 64 bits: read as a float
    }
    if (is_float) {
      std::string copy(digits);
      double d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return fail("number out of range");
      v = Value(d);
    }
    v.begin = begin;
    v.end = here();
    return v;
  }

  std::expected<std::uint32_t, ReadError> parse_hex4() {
    std::uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = advance();
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fail("invalid escape");
    }
    return cp;
  }

  // Length of the UTF-8 sequence that starts at pos_, or 0 when it is not valid UTF-8.
  std::size_t utf8_length() const { return text::utf8_sequence_length(text_, pos_); }

  // Reads after the opening quote up to and including the closing one.
  std::expected<std::string, ReadError> parse_string_body() {
    std::string out;
    while (true) {
      // A run of printable ASCII other than the quote and the backslash is taken whole: each of
      // its bytes is one character of the line, as the byte-by-byte reading below counts it.
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[run]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++run;
      }
      if (run > pos_) {
        out.append(text_.data() + pos_, run - pos_);
        column_ += static_cast<std::uint32_t>(run - pos_);
        pos_ = run;
      }
      if (at_end()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (at_end()) return fail("EOF while parsing a string");
        char e = advance();
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            auto cp = parse_hex4();
            if (!cp) return std::unexpected(cp.error());
            std::uint32_t code = *cp;
            if (code >= 0xDC00 && code <= 0xDFFF) return fail("invalid unicode code point");
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                return fail("lone leading surrogate in hex escape");
              }
              advance();
              advance();
              auto low = parse_hex4();
              if (!low) return std::unexpected(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF)
                return fail("lone leading surrogate in hex escape");
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            }
            text::append_utf8(out, code);
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      std::size_t n = utf8_length();
      if (n == 0) {
        advance();
        return fail("invalid unicode code point");
      }
      out.append(text_.substr(pos_, n));
      pos_ += n;
      ++column_;
    }
  }

  std::expected<Value, ReadError> parse_array(std::size_t depth) {
    if (depth + 1 > max_depth_) {
      advance();
      return fail("recursion limit exceeded");
    }
    advance();
    SourcePos begin = here();
    Array elements;
    const auto broken = [&](ReadError error) -> std::unexpected<ReadError> {
      if (keep_prefix_) {
        if (prefix_) elements.push_back(std::move(*prefix_));
        Value part(std::move(elements));
        part.begin = begin;
        part.end = past(error.end_position);
        prefix_ = std::move(part);
      }
      return std::unexpected(std::move(error));
    };
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
    } else {
      while (true) {
        skip_ws();
        if (!at_end() && peek() == ']') {
          advance();
          return broken(fail("trailing comma").error());
        }
        auto element = parse_value(depth + 1);
        if (!element) return broken(std::move(element.error()));
        elements.push_back(std::move(*element));
        skip_ws();
        if (at_end()) return broken(fail("EOF while parsing a list").error());
        char c = advance();
        if (c == ']') break;
        if (c != ',') return broken(fail("expected `,` or `]`").error());
      }
    }
    Value v(std::move(elements));
    v.begin = begin;
    v.end = here();
    return v;
  }

  std::expected<Value, ReadError> parse_object(std::size_t depth) {
    if (depth + 1 > max_depth_) {
      advance();
      return fail("recursion limit exceeded");
    }
    advance();
    SourcePos begin = here();
    Table members;
    // The key whose value is being parsed, with the place its text ends.
    std::optional<std::pair<std::string, SourcePos>> pending;
    const auto broken = [&](ReadError error) -> std::unexpected<ReadError> {
      if (keep_prefix_) {
        if (pending) {
          // A key whose value broke off is still a key the reader has met (given twice, it is
          // refused at its end); a scalar cut short stands as a value of no place.
          Value child = prefix_ ? std::move(*prefix_) : Value();
          child.key_end = pending->second;
          members.emplace_back(std::move(pending->first), std::move(child));
        }
        Value part(std::move(members));
        part.begin = begin;
        part.end = past(error.end_position);
        prefix_ = std::move(part);
      }
      return std::unexpected(std::move(error));
    };
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
    } else {
      while (true) {
        skip_ws();
        if (at_end()) return broken(fail("EOF while parsing an object").error());
        if (peek() == '}') {
          advance();
          return broken(fail("trailing comma").error());
        }
        if (peek() != '"') {
          advance();
          return broken(fail("key must be a string").error());
        }
        advance();
        auto key = parse_string_body();
        if (!key) return broken(std::move(key.error()));
        const SourcePos key_end = here();
        skip_ws();
        if (at_end()) return broken(fail("EOF while parsing an object").error());
        if (advance() != ':') return broken(fail("expected `:`").error());
        skip_ws();
        pending.emplace(std::move(*key), key_end);
        auto value = parse_value(depth + 1);
        if (!value) return broken(std::move(value.error()));
        value->key_end = key_end;
        members.emplace_back(std::move(pending->first), std::move(*value));
        pending.reset();
        skip_ws();
        if (at_end()) return broken(fail("EOF while parsing an object").error());
        char c = advance();
        if (c == '}') break;
        if (c != ',') return broken(fail("expected `,` or `}`").error());
      }
    }
    Value v(std::move(members));
    v.begin = begin;
    v.end = here();
    return v;
  }
};

template <typename Json>
Json to_json_impl(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return Json(nullptr);
    case Value::Kind::Boolean:
      return Json(value.as_bool());
    case Value::Kind::Integer:
      return Json(value.as_integer());
    case Value::Kind::Unsigned:
      return Json(value.as_unsigned());
    case Value::Kind::Float:
      // JSON has no NaN or infinity; such a number becomes null, as JSON text would write it.
      return std::isfinite(value.as_float()) ? Json(value.as_float()) : Json(nullptr);
    case Value::Kind::String:
      return Json(value.as_string());
    case Value::Kind::DateTime:
      return Json(value.as_datetime().text);
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& element : value.as_array()) out.push_back(to_json_impl<Json>(element));
      return out;
    }
    case Value::Kind::Table: {
      Json out = Json::object();
      for (const auto& [key, member] : value.as_table()) out[key] = to_json_impl<Json>(member);
      return out;
    }
  }
  return Json(nullptr);
}

template <typename Json>
Value from_json_impl(const Json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(json.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(json.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value::from_unsigned(json.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value(json.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(json.template get<std::string>());
    case nlohmann::json::value_t::binary: {
      Array bytes;
      for (auto b : json.get_binary()) bytes.emplace_back(static_cast<std::int64_t>(b));
      return Value(std::move(bytes));
    }
    case nlohmann::json::value_t::array: {
      Array elements;
      elements.reserve(json.size());
      for (const auto& element : json) elements.push_back(from_json_impl(element));
      return Value(std::move(elements));
    }
    case nlohmann::json::value_t::object: {
      Table members;
      members.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it) {
        members.emplace_back(it.key(), from_json_impl(it.value()));
      }
      return Value(std::move(members));
    }
  }
  return Value();
}

}  // namespace

std::expected<Value, ReadError> parse_json(std::string_view text, std::size_t max_depth) {
  return JsonParser(text, max_depth).parse_document();
}

std::optional<Value> parse_json_prefix(std::string_view text, std::size_t max_depth) {
  JsonParser parser(text, max_depth, /*keep_prefix=*/true);
  auto whole = parser.parse_document();
  if (whole) return std::move(*whole);
  return std::move(parser.prefix());
}

bool record_fault_met_first(const ReadError& record, const ReadError& syntax) {
  const auto place = [](const ReadError& error) {
    const SourcePos at = error.end_position.known() ? error.end_position : error.position;
    return std::pair{at.line, at.column};
  };
  const auto first = place(record);
  return first.first != 0 && first <= place(syntax);
}

nlohmann::json to_json(const Value& value) {
  return to_json_impl<nlohmann::json>(value);
}

namespace {

#if defined(__SSE2__)

// The escape of each byte that needs one (a control character, the quote, the backslash),
// padded so that it can be copied eight bytes at a time.
struct DumpEscapeTable {
  char text[0x60][8];
  unsigned char length[0x60];
  constexpr DumpEscapeTable() : text(), length() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      char* t = text[c];
      t[0] = '\\';
      t[1] = 'u';
      t[2] = '0';
      t[3] = '0';
      t[4] = kHex[c >> 4];
      t[5] = kHex[c & 0xF];
      length[c] = 6;
    }
    constexpr char kShort[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                  {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
    for (const auto& pair : kShort) {
      const auto c = static_cast<unsigned char>(pair[0]);
      text[c][0] = '\\';
      text[c][1] = pair[1];
      length[c] = 2;
    }
  }
};
constexpr DumpEscapeTable kDumpEscapes;

// The bytes of a block of sixteen that need a look, one bit each: those to escape (a control
// character, the quote, the backslash) and those of 0x80 and more (which, read as signed, are
// below 0x20 as well).
unsigned block_attention_mask(__m128i bytes) {
  const __m128i hits = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                                    _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                 _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

template <typename Word>
Word load_word(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

template <typename Word>
void store_word(char* at, Word word) {
  std::memcpy(at, &word, sizeof word);
}

// Copies `size` bytes, fewer than sixteen, as two words that may overlap (or the first, middle
// and last byte of up to three).
[[gnu::always_inline]] inline void copy_few(char* to, const char* from, std::size_t size) {
  if (size >= 8) {
    const auto first = load_word<std::uint64_t>(from);
    const auto last = load_word<std::uint64_t>(from + size - 8);
    store_word(to, first);
    store_word(to + size - 8, last);
  } else if (size >= 4) {
    const auto first = load_word<std::uint32_t>(from);
    const auto last = load_word<std::uint32_t>(from + size - 4);
    store_word(to, first);
    store_word(to + size - 4, last);
  } else if (size > 0) {
    const char first = from[0];
    const char middle = from[size / 2];
    const char last = from[size - 1];
    to[0] = first;
    to[size / 2] = middle;
    to[size - 1] = last;
  }
}

// Checks the UTF-8 sequences of `text` from `from` (the start of one) until at least `to`: the
// end of the last one checked, or 0 at a bad one.
std::size_t checked_utf8_to(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t i = from;
  while (i < to) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = text::utf8_sequence_length(text, i);
    if (n == 0) return 0;
    i += n;
  }
  return i;
}

// Writes the escapes of a block of `count` bytes at `src` already stored at `dst`, one bit of
// `escapes` for each byte to escape (there is one at least); sixteen bytes can be read at `src`,
// `readable` from there on. Each escape is written over the stored block and the block's bytes
// after it stored again behind it, as long as there is room ahead (`dst` before `limit`) and
// sixteen bytes to read after the escape. Returns how many of the block's bytes are written.
[[gnu::always_inline]] inline std::size_t write_block_escapes(const char* src, std::size_t count,
                                                              std::size_t readable,
                                                              unsigned escapes, char*& dst,
                                                              const char* limit) {
  std::size_t pos = 0;
  for (;;) {
    const auto at = static_cast<std::size_t>(__builtin_ctz(escapes));
    dst += at - pos;
    const auto c = static_cast<unsigned char>(src[at]);
    std::memcpy(dst, kDumpEscapes.text[c], 8);
    dst += kDumpEscapes.length[c];
    pos = at + 1;
    if (dst >= limit || pos + 16 > readable) return pos;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + pos)));
    escapes &= escapes - 1;
    if (escapes == 0) {
      dst += count - pos;
      return count;
    }
  }
}

// How far escaping a text has come: the next byte of it to write, and the end of the sequences
// checked so far (none from there on has been).
struct EscapedSoFar {
  std::size_t next = 0;
  std::size_t checked = 0;
};

// Writes the text on from `so_far` at `dst` while there is room ahead (`dst` before `limit`),
// checking the sequences of bytes of 0x80 and more on the way (only blocks holding one are
// looked at twice): the end of what is written, or null at a bad sequence. Sixteen bytes are
// copied at a time; a block is stored whole and its escapes written over it, the bytes after
// each stored again behind it. The last bytes, fewer than a block, are copied into a block of
// their own first.
[[gnu::noinline]] char* write_escaped(std::string_view text, EscapedSoFar& so_far, char* dst,
                                      const char* limit) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = so_far.next;
  std::size_t checked = so_far.checked;
  // A block stored at `dst` whose bytes to look at are not 0: checks the sequences of its bytes
  // of 0x80 and more (false at a bad one) and writes its escapes.
  const auto write_block = [&](__m128i bytes, const char* src, std::size_t count,
                               std::size_t readable, unsigned attention) {
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes)) & attention;
    if (high != 0) {
      if (i + count > checked) {
        checked = checked_utf8_to(text, std::max(i, checked), i + count);
        if (checked == 0) return false;
      }
      attention &= ~high;
      if (attention == 0) {
        i += count;
        dst += count;
        return true;
      }
    }
    i += write_block_escapes(src, count, readable, attention, dst, limit);
    return true;
  };
  while (i + 16 <= size && dst < limit) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
    const unsigned attention = block_attention_mask(bytes);
    if (attention == 0) {
      i += 16;
      dst += 16;
    } else if (!write_block(bytes, data + i, 16, size - i, attention)) {
      return nullptr;
    }
  }
  while (i < size && dst < limit) {
    alignas(16) char last[32] = {};
    const std::size_t count = size - i;
    copy_few(last, data + i, count);
    const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
    const unsigned attention = block_attention_mask(bytes) & ((1U << count) - 1);
    if (attention == 0) {
      i += count;
      dst += count;
    } else if (!write_block(bytes, last, count, sizeof last, attention)) {
      return nullptr;
    }
  }
  so_far = {.next = i, .checked = checked};
  return dst;
}

// Appends `text` quoted and escaped as append_quoted_json_string does, checking on the way that
// it is UTF-8, into room made ahead. A round of writing stops where a block and an escape might
// not fit and the next makes room for the rest. False, with `out` as it was, when the text is
// not UTF-8.
[[gnu::noinline]] bool append_checked_quoted_in_blocks(std::string& out, std::string_view text) {
  constexpr std::size_t kSlack = 32;
  const std::size_t start = out.size();
  EscapedSoFar so_far;
  bool opened = false;
  bool closed = false;
  bool bad = false;
  while (!closed && !bad) {
    const std::size_t have = out.size();
    const std::size_t left = text.size() - so_far.next;
    const auto write_round = [&](char* buffer, std::size_t n) {
      char* dst = buffer + have;
      char* const limit = buffer + n - kSlack;
      if (!opened) {
        *dst++ = '"';
        opened = true;
      }
      dst = write_escaped(text, so_far, dst, limit);
      if (dst == nullptr) {
        bad = true;
        return have;
      }
      if (so_far.next == text.size() && dst < limit) {
        *dst++ = '"';
        closed = true;
      }
      return static_cast<std::size_t>(dst - buffer);
    };
    out.resize_and_overwrite(have + left + left / 8 + 2 + 2 * kSlack, write_round);
  }
  if (bad) {
    out.resize(start);
    return false;
  }
  return true;
}

// The texts written most are short (keys, names, kinds, ids) and printable ASCII with nothing to
// escape: one of at most this many bytes is looked at a word or a block at a time and copied as
// it is.
constexpr std::size_t kShortText = 64;

// Writes the `size` bytes at `data` quoted at `to` (`size` + 2 bytes) when there are at most
// kShortText of them and none needs a look; false otherwise, with bytes of `to` overwritten.
// Bytes are read as they are copied: two words that may overlap, the first, middle and last byte
// of up to three, or blocks of sixteen (the last one ending with the text).
[[gnu::always_inline]] inline bool quote_if_short_plain(char* to, const char* data,
                                                        std::size_t size) {
  if (size >= 16) {
    if (size > kShortText) return false;
    for (std::size_t k = 0; k < size; k += 16) {
      const std::size_t at = std::min(k, size - 16);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      if (block_attention_mask(bytes) != 0) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 1 + at), bytes);
    }
  } else if (size >= 8) {
    const auto first = load_word<std::uint64_t>(data);
    const auto last = load_word<std::uint64_t>(data + size - 8);
    const __m128i bytes =
        _mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first));
    if (block_attention_mask(bytes) != 0) return false;
    store_word(to + 1, first);
    store_word(to + 1 + size - 8, last);
  } else if (size >= 4) {
    const auto first = load_word<std::uint32_t>(data);
    const auto last = load_word<std::uint32_t>(data + size - 4);
    const auto both = static_cast<long long>(first | std::uint64_t{last} << 32);
    if (block_attention_mask(_mm_set1_epi64x(both)) != 0) return false;
    store_word(to + 1, first);
    store_word(to + 1 + size - 4, last);
  } else if (size > 0) {
    const auto byte = [&](std::size_t at) {
      return std::uint32_t{static_cast<unsigned char>(data[at])};
    };
    const std::uint32_t bytes =
        byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16 | byte(0) << 24;
    if (block_attention_mask(_mm_set1_epi32(static_cast<int>(bytes))) != 0) return false;
    to[1] = static_cast<char>(bytes);
    to[1 + size / 2] = static_cast<char>(bytes >> 8);
    to[size] = static_cast<char>(bytes >> 16);
  }
  to[0] = '"';
  to[size + 1] = '"';
  return true;
}

// The text quoted where it is short and plain and `out` has room for it, here in the callers
// (with no call, nor room made ahead); false, with `out` as it was, otherwise.
[[gnu::always_inline]] inline bool append_short_plain_quoted(std::string& out,
                                                             std::string_view text) {
  const std::size_t start = out.size();
  const std::size_t end = start + text.size() + 2;
  if (text.size() > kShortText || end > out.capacity()) return false;
  // Made as long first and cut back where the text is not plain, so that the writing need not
  // happen in a function of its own.
  out.resize_and_overwrite(end, [end](char*, std::size_t) { return end; });
  if (quote_if_short_plain(out.data() + start, text.data(), text.size())) return true;
  out.erase(start);
  return false;
}

// Appends `text` quoted and escaped as append_quoted_json_string does when it is UTF-8; false,
// with `out` as it was, when it is not. (The short plain texts that `out` has room for are
// written by append_short_plain_quoted.)
[[gnu::noinline]] bool append_checked_quoted_rest(std::string& out, std::string_view text) {
  char quoted[kShortText + 2];
  if (quote_if_short_plain(quoted, text.data(), text.size())) {
    out.append(quoted, text.size() + 2);
    return true;
  }
  return append_checked_quoted_in_blocks(out, text);
}

#else

bool append_short_plain_quoted(std::string&, std::string_view) {
  return false;
}

bool append_checked_quoted_rest(std::string& out, std::string_view text) {
  if (!text::is_valid_utf8(text)) return false;
  append_quoted_json_string(out, text);
  return true;
}

#endif

[[gnu::always_inline]] inline bool append_checked_quoted(std::string& out, std::string_view text) {
  return append_short_plain_quoted(out, text) || append_checked_quoted_rest(out, text);
}

}  // namespace

void append_dumped_json_double(std::string& out, double value) {
  // The routine the library's writer uses for a double; to_json makes NaN and infinity null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The texts of the latest numbers written on this thread, by their bits.
  struct Text {
    unsigned char length = 0;
    std::array<char, 40> digits{};
  };
  thread_local LatestByBits<std::uint64_t, Text> kept;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (const Text* known = kept.find(bits)) {
    out.append(known->digits.data(), known->length);
    return;
  }
  std::array<char, 64> digits{};
  char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  const auto length = static_cast<std::size_t>(end - digits.data());
  if (length <= Text{}.digits.size()) {
    Text text{.length = static_cast<unsigned char>(length)};
    std::memcpy(text.digits.data(), digits.data(), length);
    kept.keep(bits, text);
  }
  out.append(digits.data(), end);
}

bool append_json_string_if_utf8(std::string& out, std::string_view text) {
  return append_checked_quoted(out, text);
}

namespace {

// The text quoted or, where it is not UTF-8, as the library's own writer makes it (which
// decides what to make of the bad bytes).
[[gnu::noinline]] void append_dumped_rest(std::string& out, std::string_view text) {
  if (append_checked_quoted_rest(out, text)) return;
  out += nlohmann::json(std::string(text))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void append_dumped_json_string(std::string& out, std::string_view text) {
  if (!append_short_plain_quoted(out, text)) append_dumped_rest(out, text);
}

namespace {

// Texts shorter than this are escaped every time: finding a kept start would cost about as much.
constexpr std::size_t kReusedTextMinBytes = 4096;
constexpr std::size_t kReusedPieceBytes = 1024;

// The last long text a thread wrote and its quoted, escaped form, cut into pieces that each
// end before the first byte of a character. The quoted form may be held by whoever it was
// handed to; the thread's next text changes it in place only once no one else holds it.
struct ReusedEscapes {
  struct Piece {
    std::size_t text_end = 0;
    std::size_t escaped_end = 0;  // in the escaped form without its opening quote
  };
  std::string text;
  std::shared_ptr<std::string> quoted;
  std::vector<Piece> pieces;
};

// The escapes kept of the long texts written lately, by a hash of each one's first piece: the
// threads that write them serve many agents in turn, each with a system prompt of its own, so
// one text kept by each thread would seldom be the one its next text starts with.
using KeptEscapes = base::KeptByKey<std::uint64_t, ReusedEscapes>;
constexpr std::size_t kKeptEscapedTexts = 128;

KeptEscapes& kept_escapes() {
  // Never destroyed: threads may write texts at exit.
  static auto* kept = new KeptEscapes(kKeptEscapedTexts);
  return *kept;
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The quoted form of `text` made from the kept one that starts as it does: the kept pieces that
// start this text too are kept, only the rest is escaped. Null, with nothing kept, when the text
// is not UTF-8.
std::shared_ptr<std::string> reused_quoted(std::string_view text) {
  const std::uint64_t key =
      std::hash<std::string_view>{}(text.substr(0, std::min(text.size(), kReusedPieceBytes)));
  std::unique_ptr<ReusedEscapes> taken = kept_escapes().take(key);
  ReusedEscapes& kept = *taken;
  // 1. The kept pieces that start this text too.
  std::size_t same = 0;
  std::size_t at = 0;
  for (; same < kept.pieces.size(); ++same) {
    const ReusedEscapes::Piece piece = kept.pieces[same];
    if (piece.text_end > text.size() ||
        std::memcmp(text.data() + at, kept.text.data() + at, piece.text_end - at) != 0) {
      break;
    }
    at = piece.text_end;
  }
  const std::size_t kept_bytes = 1 + (same == 0 ? 0 : kept.pieces[same - 1].escaped_end);
  // Room for the rest with an escape in eight bytes of the whole text (as much as the writer
  // makes for a text written anew) and for the writer's own slack.
  const std::size_t room = kept_bytes + (text.size() - at) + text.size() / 8 + 128;
  // A holder on another thread may have let it go just now: its reads of the text come before
  // this thread writes over it.
  const bool held_elsewhere = !kept.quoted || kept.quoted.use_count() > 1;
  if (!held_elsewhere) std::atomic_thread_fence(std::memory_order_acquire);
  if (held_elsewhere) {
    auto fresh = std::make_shared<std::string>();
    fresh->reserve(room);
    if (kept.quoted) {
      fresh->append(*kept.quoted, 0, kept_bytes);
    } else {
      fresh->push_back('"');
    }
    kept.quoted = std::move(fresh);
  } else {
    kept.quoted->resize(kept_bytes);
    kept.quoted->reserve(room);
  }
  std::string& out = *kept.quoted;
  kept.pieces.resize(same);
  kept.text.resize(at);
  // 2. The rest, piece by piece. Each piece is written quoted with its opening quote over the
  // last byte written so far, which is put back after it, and its closing quote dropped: no
  // bytes are moved. Escaping is byte by byte, so the pieces' texts join into the whole's.
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + kReusedPieceBytes);
    while (end < text.size() && is_continuation_byte(text[end])) ++end;
    const std::size_t last = out.size() - 1;
    const char replaced = out[last];
    out.pop_back();
    if (!append_checked_quoted(out, text.substr(at, end - at))) return nullptr;  // kept no more
    out[last] = replaced;
    out.pop_back();
    kept.text.append(text.data() + at, end - at);
    kept.pieces.push_back({end, out.size() - 1});
    at = end;
  }
  out += '"';
  auto quoted = kept.quoted;
  kept_escapes().put_back(key, std::move(taken));
  return quoted;
}

}  // namespace

void append_dumped_json_string_reusing(std::string& out, std::string_view text) {
  if (text.size() < kReusedTextMinBytes) {
    append_dumped_json_string(out, text);
    return;
  }
  const auto quoted = reused_quoted(text);
  if (!quoted) {
    // Not UTF-8: the library's writer decides about the bad bytes, for the whole text.
    append_dumped_json_string(out, text);
    return;
  }
  // With room for what the caller writes after it, as for a text written anew.
  out.reserve(out.size() + quoted->size() + text.size() / 8 + 128);
  out.append(*quoted);
}

std::shared_ptr<const std::string> dumped_json_string_reusing(std::string_view text) {
  if (text.size() >= kReusedTextMinBytes) {
    if (auto quoted = reused_quoted(text)) return quoted;
  }
  auto written = std::make_shared<std::string>();
  append_dumped_json_string(*written, text);
  return written;
}

namespace {

void append_indented(std::string& out, const Value& value, std::size_t indent) {
  constexpr std::size_t kStep = 2;
  const auto new_line = [&](std::size_t width) {
    out += '\n';
    out.append(width, ' ');
  };
  switch (value.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Integer:
      out += std::to_string(value.as_integer());
      return;
    case Value::Kind::Unsigned:
      out += std::to_string(value.as_unsigned());
      return;
    case Value::Kind::Float:
      append_dumped_json_double(out, value.as_float());
      return;
    case Value::Kind::String:
      append_dumped_json_string(out, value.as_string());
      return;
    case Value::Kind::DateTime:
      append_dumped_json_string(out, value.as_datetime().text);
      return;
    case Value::Kind::Array: {
      const auto& elements = value.as_array();
      if (elements.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ',';
        new_line(indent + kStep);
        append_indented(out, elements[i], indent + kStep);
      }
      new_line(indent);
      out += ']';
      return;
    }
    case Value::Kind::Table: {
      // In ascending byte order of the keys, a repeated key with its last value: the members
      // of the object to_json builds.
      const auto entries = value.sorted_entries();
      if (entries.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1]->first == entries[i]->first) continue;
        if (!first) out += ',';
        first = false;
        new_line(indent + kStep);
        append_dumped_json_string(out, entries[i]->first);
        out += ": ";
        append_indented(out, entries[i]->second, indent + kStep);
      }
      new_line(indent);
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

void append_indented_json(std::string& out, const Value& value, std::size_t margin) {
  out.append(margin, ' ');
  append_indented(out, value, margin);
}
nlohmann::ordered_json to_ordered_json(const Value& value) {
  return to_json_impl<nlohmann::ordered_json>(value);
}
Value from_json(const nlohmann::json& json) {
  return from_json_impl(json);
}
Value from_json(const nlohmann::ordered_json& json) {
  return from_json_impl(json);
}

}  // namespace velmiros::document
