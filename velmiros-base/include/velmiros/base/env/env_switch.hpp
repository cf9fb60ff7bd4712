// The one reading of the boolean environment switches that turn features on and off: a switch
// is on when its value, without surrounding white space and with ASCII letters lower-cased, is
// "1", "on", "yes" or "true"; any other value is off, and so is an unset variable.
#pragma once

#include <string_view>

namespace velmiros::base {

// White space is the Unicode White_Space set, so that a value pasted with a no-break space
// behaves like one typed with a blank.
bool is_switch_on(std::string_view value);

}  // namespace velmiros::base
