// Replacing several texts at once, in one pass over the original: what a replacement writes is
// never searched again, so a text that occurs inside its own replacement cannot loop or grow.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmiros::base {

struct TextReplacement {
  std::string from;  // an empty one is skipped
  std::string to;
};

// The text with every occurrence of each `from` replaced by its `to`, scanning left to right;
// where two start at one place the longer wins.
std::string replace_each(std::string_view text, std::span<const TextReplacement> replacements);

}  // namespace velmiros::base
