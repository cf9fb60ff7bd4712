// The Unicode text rules the compressor and the context compiler share: full case mapping,
// white space and word characters by their Unicode properties. Texts are UTF-8; a byte that
// starts no valid sequence is kept as it is and counts as neither white space nor a letter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The UTF-8 helpers (lengths, prefixes, character boundaries) come with it.
#include "velmiros/text/utf8.hpp"

namespace velmiros::text {

// Full lower and upper case (multi-character mappings such as "ß" to "SS" included).
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// The text with its first character in upper case; the rest unchanged.
std::string upper_first(std::string_view text);

// Without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// Without the characters that are not letters (the Unicode Alphabetic property) at both ends:
// digits, punctuation and symbols of any script go, and so does a byte of invalid UTF-8.
std::string_view trim_non_alphabetic(std::string_view text);

// True when every character is a Unicode letter or number (Alphabetic, Nd, Nl, No), a hyphen
// or an underscore; invalid UTF-8 is false.
bool is_word_text(std::string_view text);

// The runs of non-white-space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// True for Unicode letters (the Alphabetic property) and numbers (Nd, Nl, No), "_" and "-".
bool is_word_character(char32_t c);

// The parts between characters that are neither alphanumeric (Unicode letters and numbers)
// nor "_" nor "-", empty parts included.
std::vector<std::string_view> split_at_non_word(std::string_view text);

// The number of characters (code points) of a UTF-8 text; an invalid sequence counts as one
// character, as ICU reads it.
std::size_t utf8_length(std::string_view text);
// The first `count` characters of a UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Removes `suffix` from the end of `text` as often as it repeats there.
void remove_trailing_repeated(std::string& text, std::string_view suffix);

// Occurrences of `needle` that do not overlap, counted left to right.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

}  // namespace velmiros::text
