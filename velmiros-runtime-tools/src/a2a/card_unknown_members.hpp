// An agent card's text with the values of the members it does not know passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime::a2a {

// The card's text with the value of every member that the card and its records do not know
// replaced by null, once its syntax is checked (without recursion, however deep it nests, and
// without judging its numbers or the bytes of its texts). Such a member is passed over as a
// reader of the bytes passes it over, and what the card reads is unchanged. Nullopt when the
// text is not well-formed where it is walked: it then reads as it is, and fails there.
std::optional<std::string> without_unknown_member_values(std::string_view text);

}  // namespace velmiros::runtime::a2a
