// The text forms of UUID ids: written as 36 lower-case hexadecimal characters in groups of 8, 4,
// 4, 4 and 12; read from that form and from the common variants of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

namespace velmiros::types {

std::string uuid_to_text(const boost::uuids::uuid& id);

// Accepts the hyphenated form, the 32-digit simple form, either of them in braces, and the
// "urn:uuid:" prefix; hexadecimal digits in either case.
std::optional<boost::uuids::uuid> uuid_from_text(std::string_view text);

}  // namespace velmiros::types
