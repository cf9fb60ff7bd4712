// A text written between double quotes the way a debug line shows it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmiros::text {

// The text between double quotes, with `"`, `\`, tab, CR, LF and NUL backslash-escaped and the
// other non-printable characters (controls, format characters such as a zero-width space,
// separators and blanks other than the space, private-use and unassigned code points) written
// as \u{hex}; everything else byte for byte.
std::string debug_quoted(std::string_view text);
// A list of texts as a debug line shows it: each text quoted so, separated by ", ", in brackets.
std::string debug_quoted_list(const std::vector<std::string>& items);

}  // namespace velmiros::text
