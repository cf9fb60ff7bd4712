// The keys and the role's name that open every stored message after its map head: "role", the
// name and "content", written as one piece and recognised as one.
#pragma once

#include "velmiros/document/msgpack.hpp"

namespace velmiros::types::message_fields {

inline constexpr auto kSystemOpening = document::msgpack_fixstrs("role", "system", "content");
inline constexpr auto kUserOpening = document::msgpack_fixstrs("role", "user", "content");
inline constexpr auto kAssistantOpening =
    document::msgpack_fixstrs("role", "assistant", "content");

}  // namespace velmiros::types::message_fields
