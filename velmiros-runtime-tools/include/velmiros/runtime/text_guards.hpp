// Small text helpers of prompt assembly: bounded copies of long inputs, and the two guards that
// keep text from outside (file contents, chat names, tool output) from passing itself off as a part
// of the prompt's own structure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmiros::runtime {

// The text when it has at most `max_chars` characters (code points); else its first
// `max_chars` characters followed by "...".
std::string cap_chars(std::string_view text, std::size_t max_chars);

// The number of characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text);

// The byte length of the first `max_chars` characters of `text` (all of it when shorter).
std::size_t char_prefix_bytes(std::string_view text, std::size_t max_chars);

// The text on one line: line breaks (also U+2028 and U+2029) and other control characters
// become blanks, so that a value placed inside a line cannot start a line of its own.
std::string single_line(std::string_view text);

// Every line that would read as a markdown heading ("#" to "######" after at most three blanks,
// then a blank or the line's end) gets a backslash before its first "#", so that it reads as
// text; the prompt's sections are headings. Everything else is unchanged.
std::string escape_headings(std::string_view text);

// cap_chars(escape_headings(text), max_chars), escaping only the part of the text the cut can
// reach: a long file or skill text placed under a small cap is not escaped whole.
std::string escape_headings_capped(std::string_view text, std::size_t max_chars);
// The same written at the end of `out`, which the cut does not count.
void append_escape_headings_capped(std::string& out, std::string_view text, std::size_t max_chars);

// How many leading bytes of its text escape_headings_capped(text, max_chars) reads: a text cut
// to them gives the same result.
std::size_t escape_headings_capped_reach(std::size_t max_chars);

}  // namespace velmiros::runtime
