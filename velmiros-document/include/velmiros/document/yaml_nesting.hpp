// A look at YAML text before a YAML parser gets it: how deep its collections may nest. The
// parser descends once per level, so text from outside (a skill's front matter, an imported
// file) is refused with a clear error at a depth no real document reaches.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "velmiros/document/value.hpp"

namespace velmiros::document {

inline constexpr std::size_t kMaxYamlNesting = 100;

// Where the text may nest its collections deeper than `max_depth` levels, or nothing. The
// count is an upper bound that never says less than the real depth: each level of a block
// collection needs a column of its own (an indent, or an indicator "- ", "? ", ": " before a
// compact collection), each level of a flow collection its bracket. Quoted scalars and
// comments are passed over.
std::optional<SourcePos> yaml_nesting_beyond(std::string_view text,
                                             std::size_t max_depth = kMaxYamlNesting);

}  // namespace velmiros::document
