// An agent card's text with the values nested past the JSON reader's depth limit passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime::a2a {

// When the text nests as deep as the JSON reader's limit: the text with every object or array
// that opens below the card's own records replaced by null, once its syntax is checked. A
// member the card does not know is passed over however deep it goes, and what the card reads
// is unchanged. Nullopt when nothing nests that deep (or the text is not well-formed there):
// the text reads as it is.
std::optional<std::string> without_values_past_depth_limit(std::string_view text);

}  // namespace velmiros::runtime::a2a
