// Replacing every occurrence of one text in another.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::text {

// `text` with every occurrence of `from` replaced by `to`, left to right and without
// overlaps; what a replacement wrote is not searched again, so a `from` inside `to` cannot
// loop. An empty `from` leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace velmiros::text
