// Reading a boolean switch from the environment: trimmed, lower-cased, and on only for the four
// words that mean on.
#include "velmiros/base/env/env_switch.hpp"

#include <array>
#include <cstdint>

#include "velmiros/text/ascii.hpp"

namespace velmiros::base {
namespace {

// The UTF-8 forms of the White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white-space character at the front (or back) of `text`, 0 when none.
std::size_t leading_space(std::string_view text) {
  if (!text.empty() && is_ascii_space(text.front())) return 1;
  for (auto space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  if (!text.empty() && is_ascii_space(text.back())) return 1;
  for (auto space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

bool is_switch_on(std::string_view value) {
  while (auto n = leading_space(value)) value.remove_prefix(n);
  while (auto n = trailing_space(value)) value.remove_suffix(n);
  // The longest accepted word has four letters; anything longer is off without copying it.
  if (value.size() > 4) return false;
  const std::string word = text::to_ascii_lower(value);
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

}  // namespace velmiros::base
