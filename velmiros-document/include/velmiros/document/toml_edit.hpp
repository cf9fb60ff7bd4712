// Changing a TOML file's values while keeping the file as its author wrote it: comments, blank
// lines, the order of keys and tables, and the spelling of every value not changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/document/value.hpp"

namespace velmiros::document {

// `original` with its values edited so that it reads as `wanted`: a changed value is replaced on
// its own line (a comment after it stays), a removed key's lines go, and a new key is written
// after the last key of its table (a new table at the end). Null when the edit cannot be made
// line by line (the original does not parse, a value lives in an inline table or an array of
// tables, or the edited text would not read as `wanted`): the caller then writes the whole file.
std::optional<std::string> edit_toml_text(std::string_view original, const Value& wanted);

}  // namespace velmiros::document
