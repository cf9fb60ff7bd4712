// What a plain (unquoted) YAML scalar stands for in the YAML core schema: null, a boolean, an
// integer, a float or else a string. Readers that take every scalar as its text use it where
// the kind matters: for a number field, and to name what was found in an error.
#pragma once

#include <string_view>

#include "velmiros/document/value.hpp"

namespace velmiros::document {

// The value of a plain scalar: `~`, `null`, `Null`, `NULL` and the empty text are null;
// `true`/`false` in three spellings booleans; decimal, 0x, 0o and 0b digits with an optional
// sign an integer (within the signed 64-bit range); a decimal number, `.inf` or `.nan` a float;
// anything else the text.
Value yaml_plain_scalar_value(std::string_view text);

}  // namespace velmiros::document
