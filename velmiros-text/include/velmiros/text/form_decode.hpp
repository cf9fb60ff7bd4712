// Decoding a component of an application/x-www-form-urlencoded text (a query's names and
// values).
#pragma once

#include <string>
#include <string_view>

namespace velmiros::text {

// Percent escapes decoded, "+" as a space; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text);

}  // namespace velmiros::text
