// The ASCII test for inline event-handler attributes in HTML an agent supplies.
#include "velmiros/runtime/tools/system/html_event_handler.hpp"

namespace velmiros::runtime::tools {
namespace {

// Reports whether a text holds "on" at a word start, followed by ASCII letters, optional white
// space and "=", as in "onclick =". has_html_event_handler scans characters without parsing tags,
// so ordinary text such as "once = 1" matches too.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_word(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '_';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool has_html_event_handler(std::string_view html) {
  for (std::size_t at = 0; at + 1 < html.size(); ++at) {
    if ((html[at] != 'o' && html[at] != 'O') || (html[at + 1] != 'n' && html[at + 1] != 'N')) {
      continue;
    }
    if (at > 0 && is_word(html[at - 1])) continue;  // no word boundary before "on"
    std::size_t pos = at + 2;
    const std::size_t letters = pos;
    while (pos < html.size() && is_letter(html[pos])) ++pos;
    // At least one letter must follow, so a bare "on=" does not count.
    if (pos == letters) continue;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') return true;
  }
  return false;
}

}  // namespace velmiros::runtime::tools
