// The shared document value and the texts it is named by in messages.
#include "velmiros/document/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <nlohmann/json.hpp>

namespace velmiros::document {

Value Value::from_unsigned(std::uint64_t u) {
  Value v;
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
    v.data_ = static_cast<std::int64_t>(u);
  } else {
    v.data_ = u;
  }
  return v;
}

const Value* Value::find(std::string_view key) const {
  if (!is_table()) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : as_table()) {
    if (k == key) found = &v;
  }
  return found;
}

std::vector<const TableEntry*> Value::sorted_entries() const {
  const auto& table = as_table();
  std::vector<const TableEntry*> out;
  out.reserve(table.size());
  for (const auto& entry : table) out.push_back(&entry);
  const auto before = [](const TableEntry* a, const TableEntry* b) { return a->first < b->first; };
  // A record's few members are put in order in place, stably (a repeated key keeps its text
  // order): stable_sort would take a buffer of its own for them.
  constexpr std::size_t kSortedInPlace = 32;
  if (out.size() > kSortedInPlace) {
    std::stable_sort(out.begin(), out.end(), before);
    return out;
  }
  for (std::size_t i = 1; i < out.size(); ++i) {
    const TableEntry* entry = out[i];
    std::size_t at = i;
    for (; at > 0 && before(entry, out[at - 1]); --at) out[at] = out[at - 1];
    out[at] = entry;
  }
  return out;
}

namespace {

// Shortest round-trip digits of a finite, non-zero double: "15" and exponent -10 for 1.5e-10
// (value = 0.d1d2d3... * 10^(exp+1)).
struct Digits {
  std::string digits;
  int exponent = 0;  // decimal exponent of the first digit
};

Digits shortest_digits(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits out;
  auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') out.digits.push_back(c);
  }
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  out.exponent);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Plain positional notation, never an exponent: 1e39 is written with all its zeros.
std::string positional(const Digits& dg) {
  std::string out;
  int point = dg.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + dg.digits;
  } else if (static_cast<std::size_t>(point) >= dg.digits.size()) {
    out = dg.digits + std::string(static_cast<std::size_t>(point) - dg.digits.size(), '0') + ".0";
  } else {
    out = dg.digits.substr(0, static_cast<std::size_t>(point)) + "." +
          dg.digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Shortest notation as JSON writers produce it: positional for moderate exponents, otherwise
// scientific ("1e39", "1.5e-7").
std::string json_float(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  Digits dg = shortest_digits(std::fabs(d));
  std::string sign = d < 0 ? "-" : "";
  if (dg.exponent < -5 || dg.exponent >= 16) {
    std::string mantissa = dg.digits.substr(0, 1);
    if (dg.digits.size() > 1) mantissa += "." + dg.digits.substr(1);
    return sign + mantissa + "e" + std::to_string(dg.exponent);
  }
  return sign + positional(dg);
}

}  // namespace

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  Digits dg = shortest_digits(std::fabs(d));
  return (d < 0 ? "-" : "") + positional(dg);
}

std::string quote_json_string(std::string_view text) {
  std::string out;
  append_quoted_json_string(out, text);
  return out;
}

namespace {

// Whether any of the eight bytes of `word` is a control character, '"' or '\\': each test is
// exact for the word as a whole (a byte below 0x20, or one equal to the quote or the
// backslash, sets its high bit in the result; no other byte can).
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto below = [&](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return (below(word, 0x20) | below(quote, 1) | below(backslash, 1)) != 0;
}

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// The place of the first byte at or after `i` that needs an escape; `size` when none does.
// Sixteen bytes at a time where the processor has the instructions, then eight, then one.
std::size_t next_escape(const char* data, std::size_t size, std::size_t i) {
#if defined(__SSE2__)
  const __m128i controls = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= size) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // A byte is at most 0x1F exactly when the larger of it and 0x1F is 0x1F.
    const __m128i hits =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(bytes, controls), controls),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if (word_needs_escape(word)) break;
    i += 8;
  }
  while (i < size && !needs_escape(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

}  // namespace

void append_quoted_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;
  for (std::size_t i = next_escape(data, size, 0); i < size; i = next_escape(data, size, i + 1)) {
    const auto c = static_cast<unsigned char>(data[i]);
    out.append(data + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
  }
  out.append(data + run, size - run);
  out += '"';
}

// A null is named "unit value", the wording every record's error texts use.
std::string describe_found(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "unit value";
    case Value::Kind::Boolean:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Integer:
      return "integer `" + std::to_string(value.as_integer()) + "`";
    case Value::Kind::Unsigned:
      return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case Value::Kind::Float:
      return "floating point `" + format_float(value.as_float()) + "`";
    case Value::Kind::String:
      return "string " + quote_json_string(value.as_string());
    case Value::Kind::DateTime:
      return "string " + quote_json_string(value.as_datetime().text);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Table:
      return "map";
  }
  return "null";
}

std::string to_compact_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return value.as_bool() ? "true" : "false";
    case Value::Kind::Integer:
      return std::to_string(value.as_integer());
    case Value::Kind::Unsigned:
      return std::to_string(value.as_unsigned());
    case Value::Kind::Float: {
      double d = value.as_float();
      return std::isfinite(d) ? json_float(d) : "null";
    }
    case Value::Kind::String:
      return quote_json_string(value.as_string());
    case Value::Kind::DateTime:
      return quote_json_string(value.as_datetime().text);
    case Value::Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out += ",";
        first = false;
        out += to_compact_json(element);
      }
      return out + "]";
    }
    case Value::Kind::Table: {
      std::string out = "{";
      bool first = true;
      const TableEntry* previous = nullptr;
      auto entries = value.sorted_entries();
      // A repeated key keeps its last value, as a JSON object built in memory would.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1]->first == entries[i]->first) continue;
        previous = entries[i];
        if (!first) out += ",";
        first = false;
        out += quote_json_string(previous->first) + ":" + to_compact_json(previous->second);
      }
      return out + "}";
    }
  }
  return "null";
}

}  // namespace velmiros::document
