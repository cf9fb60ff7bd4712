// The test for inline event-handler attributes (onclick=, onerror = ...) in HTML an agent
// supplies: a word boundary, "on", one or more letters, optional white space and "=", letters
// compared without regard to case. ASCII only: no non-ASCII character is a letter, a word
// character or white space. A plain text search, not an HTML parse.
#pragma once

#include <string_view>

namespace velmiros::runtime::tools {

bool has_html_event_handler(std::string_view html);

inline constexpr std::string_view kForbiddenEventHandlerText =
    "Forbidden event handler attribute detected (on* attributes are not allowed)";

}  // namespace velmiros::runtime::tools
