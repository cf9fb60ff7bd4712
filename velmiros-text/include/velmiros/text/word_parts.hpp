// The parts of a text between its non-word characters, one at a time, for a caller that looks
// at each once and keeps none (split_at_non_word in unicode_text.hpp makes all of them at once).
#pragma once

#include <cstddef>
#include <string_view>

namespace velmiros::text {

// The part that starts at `at`, with `at` moved past the character that ends it, or to npos
// after the last part. Starting at 0 and stopping at npos meets every part split_at_non_word
// makes, in order, empty parts included:
//     for (std::size_t at = 0; at != std::string_view::npos;) {
//       const std::string_view part = next_part_at_non_word(text, at);
std::string_view next_part_at_non_word(std::string_view text, std::size_t& at);

}  // namespace velmiros::text
