// How values appear inside printed forms (messages, logs, the audit trail): a text in double
// quotes with escapes, and a floating-point number in its shortest form.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::document {

// The text between double quotes, with a backslash before a double quote or a backslash, \t, \r,
// \n and \0 for those characters, and \u{..} (lower-case hexadecimal) for the other control
// characters (U+0001 to U+001F, U+007F to U+009F).
std::string printed_text(std::string_view text);

// The shortest decimal that reads back to the same number, with ".0" for whole numbers, in
// exponent form ("1e16", "1.5e-5") when the magnitude is at least 1e16 or below 1e-4 and not
// zero; "NaN", "inf" and "-inf" for the others.
std::string printed_float(double value);

}  // namespace velmiros::document
