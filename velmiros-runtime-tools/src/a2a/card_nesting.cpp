// Values nested past the JSON reader's depth limit in an agent card, passed over as a streaming
// reader passes over the members it does not know.
#include "a2a/card_nesting.hpp"

#include <algorithm>
#include <vector>

#include "velmiros/document/json_text.hpp"

namespace velmiros::runtime::a2a {
namespace {

// The card's own records nest four levels deep at most: the card, its skills, a skill and the
// skill's tags (interfaces and capabilities less). An object or array opened below that level
// is the value of a member the card does not know, or a value of the wrong type.
constexpr std::size_t kDeepestCardRecord = 4;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of the string whose opening quote is at `at`; npos when it is not well-formed.
std::size_t end_of_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++i >= text.size()) return std::string_view::npos;
    if (text[i] == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (++i >= text.size() || !is_hex(text[i])) return std::string_view::npos;
      }
    } else if (std::string_view("\"\\/bfnrt").find(text[i]) == std::string_view::npos) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The end of the number that starts at `at`; npos when it is not well-formed.
std::size_t end_of_number(std::string_view text, std::size_t i) {
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return std::string_view::npos;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return std::string_view::npos;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return std::string_view::npos;
  }
  return i;
}

// The end of the scalar (string, number, literal) that starts at `at`; npos when there is none.
std::size_t end_of_scalar(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '"') return end_of_string(text, at);
  if (c == '-' || is_digit(c)) return end_of_number(text, at);
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (text.substr(at, literal.size()) == literal) return at + literal.size();
  }
  return std::string_view::npos;
}

// The end of the object or array that opens at `at`, its syntax checked with a stack of its own
// rather than by recursion, however deep it nests; npos when it is not well-formed.
std::size_t end_of_container(std::string_view text, std::size_t at) {
  enum class Want { ValueOrClose, Value, KeyOrClose, Key, Colon, CommaOrClose };
  std::vector<char> closers;
  Want want = Want::Value;
  std::size_t i = at;
  while (true) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) return std::string_view::npos;
    const char c = text[i];
    const bool closing = !closers.empty() && c == closers.back();
    if (closing &&
        (want == Want::ValueOrClose || want == Want::KeyOrClose || want == Want::CommaOrClose)) {
      closers.pop_back();
      ++i;
      if (closers.empty()) return i;
      want = Want::CommaOrClose;
      continue;
    }
    switch (want) {
      case Want::ValueOrClose:
      case Want::Value:
        if (c == '{' || c == '[') {
          closers.push_back(c == '{' ? '}' : ']');
          want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
          ++i;
          continue;
        }
        i = end_of_scalar(text, i);
        want = Want::CommaOrClose;
        break;
      case Want::KeyOrClose:
      case Want::Key:
        if (c != '"') return std::string_view::npos;
        i = end_of_string(text, i);
        want = Want::Colon;
        break;
      case Want::Colon:
        if (c != ':') return std::string_view::npos;
        ++i;
        want = Want::Value;
        break;
      case Want::CommaOrClose:
        if (c != ',') return std::string_view::npos;
        ++i;
        want = closers.back() == '}' ? Want::Key : Want::Value;
        break;
    }
    if (i == std::string_view::npos) return std::string_view::npos;
  }
}

}  // namespace

std::optional<std::string> without_values_past_depth_limit(std::string_view text) {
  // The deepest nesting of the text, strings passed over.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = end_of_string(text, i);
      if (i == std::string_view::npos) return std::nullopt;
      --i;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  if (deepest < document::kJsonMaxDepth) return std::nullopt;
  // Each object or array opened below the card's records becomes null once its syntax is
  // checked: passed over, it is the same to the card, and a wrong type stays a wrong type.
  std::string out;
  std::size_t copied = 0;
  depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = end_of_string(text, i) - 1;
    } else if (c == '{' || c == '[') {
      if (depth < kDeepestCardRecord) {
        ++depth;
        continue;
      }
      const std::size_t end = end_of_container(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(text.substr(copied, i - copied)).append("null");
      copied = end;
      i = end - 1;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace velmiros::runtime::a2a
