// Several replacements made in one pass: at each position the longest text found is replaced
// and the pass goes on after it.
#include "velmiros/base/text_replace.hpp"

namespace velmiros::base {

std::string replace_each(std::string_view text, std::span<const TextReplacement> replacements) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const TextReplacement* chosen = nullptr;
    const std::string_view rest = text.substr(at);
    for (const auto& replacement : replacements) {
      if (replacement.from.empty() || !rest.starts_with(replacement.from)) continue;
      if (!chosen || replacement.from.size() > chosen->from.size()) chosen = &replacement;
    }
    if (chosen) {
      out += chosen->to;
      at += chosen->from.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace velmiros::base
