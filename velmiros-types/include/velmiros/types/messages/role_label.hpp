// The capitalised name of a message's role ("System", "User", "Assistant"), as transcripts and
// summaries print it before a message's text. Kept apart from message.hpp so that adding a
// reader of it rebuilds only the files that print transcripts.
#pragma once

#include <string_view>

namespace velmiros::types {

enum class Role;

std::string_view role_label(Role role);

}  // namespace velmiros::types
