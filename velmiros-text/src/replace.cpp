// Replacing every occurrence of one text in another.
#include "velmiros/text/replace.hpp"

namespace velmiros::text {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `start` without moving it, and the loop below would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    // For "aaa" with "aa" to "b", `start` becomes 2 and the tail "a" follows.
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

}  // namespace velmiros::text
