// Splitting text into lines.
#include "velmiros/text/lines.hpp"

namespace velmiros::text {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The line feed goes with its line. After "a\n" nothing is left and the loop ends, which is
    // why no empty last line follows.
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace velmiros::text
