// Parsing TOML text into the shared document value.
#pragma once

#include <expected>
#include <string_view>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::document {

// Parses a TOML document. The result is the root table with its entries in the order in which
// they stand in the text; every value carries its place. A syntax error (a key written twice in
// one table among them) is returned with its line, its column and the text, so that
// `ReadError::toml_text` can quote the offending line.
std::expected<Value, ReadError> parse_toml(std::string_view text);

}  // namespace velmiros::document
