// The rule for the fields a reply's head writes as they are given, shared by the head's writer
// (reply_bytes) and the fixed blocks (FixedFields), which check their fields once when made.
#pragma once

#include <string_view>

namespace velmiros::api {

// A field the head writes as given: a name of its own (not connection, content-length or
// transfer-encoding, which the HTTP writer manages), the value without blanks around it, and
// neither longer than 60000 bytes.
bool head_writes_as_given(std::string_view name, std::string_view value);

}  // namespace velmiros::api
