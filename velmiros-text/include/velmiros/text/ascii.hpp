// ASCII-only text helpers for protocol words (header names, level words, host names), where
// letter case and blanks follow ASCII rules whatever the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace velmiros::text {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// a to z become A to Z; every other byte stays.
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Without spaces, tabs, carriage returns and line feeds at both ends.
constexpr std::string_view trim_ascii_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace velmiros::text
