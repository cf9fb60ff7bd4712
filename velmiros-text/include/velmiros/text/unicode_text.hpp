// The Unicode text rules the compressor and the context compiler share: full case mapping,
// white space and word characters by their Unicode properties. Texts are UTF-8; a byte that
// starts no valid sequence is kept as it is and counts as neither white space nor a letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::compression {

// Full lower and upper case (multi-character mappings such as "ß" to "SS" included).
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// The text with its first character in upper case; the rest unchanged.
std::string upper_first(std::string_view text);

// Without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// The runs of non-white-space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// The parts between characters that are neither alphanumeric (Unicode letters and numbers)
// nor "_" nor "-", empty parts included.
std::vector<std::string_view> split_at_non_word(std::string_view text);

// Occurrences of `needle` that do not overlap, counted left to right.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

// The largest character boundary of `text` at or below `index`.
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

// Token estimate used throughout compression: UTF-8 bytes / 4 + 1.
constexpr std::uint64_t estimate_tokens(std::string_view text) {
  return text.size() / 4 + 1;
}

}  // namespace vesk::compression
