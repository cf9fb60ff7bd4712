// The stored field names of each kind of content block, in the order the writer writes them,
// and the opening of each named block: "type", the tag and the first field's name, which the
// writer writes and the reader recognises in one piece.
#pragma once

#include <array>
#include <string_view>

#include "velmiros/document/msgpack.hpp"

namespace velmiros::types::block_fields {

inline constexpr std::array<std::string_view, 2> kText = {"text", "provider_metadata"};
inline constexpr std::array<std::string_view, 2> kImage = {"media_type", "data"};
inline constexpr std::array<std::string_view, 4> kToolUse = {"id", "name", "input",
                                                             "provider_metadata"};
inline constexpr std::array<std::string_view, 4> kToolResult = {"tool_use_id", "tool_name",
                                                                "content", "is_error"};
inline constexpr std::array<std::string_view, 1> kThinking = {"thinking"};

inline constexpr auto kNamedText = document::msgpack_fixstrs("type", "text", "text");
inline constexpr auto kNamedImage = document::msgpack_fixstrs("type", "image", "media_type");
inline constexpr auto kNamedToolUse = document::msgpack_fixstrs("type", "tool_use", "id");
inline constexpr auto kNamedToolResult =
    document::msgpack_fixstrs("type", "tool_result", "tool_use_id");
inline constexpr auto kNamedThinking = document::msgpack_fixstrs("type", "thinking", "thinking");
inline constexpr auto kNamedUnknown = document::msgpack_fixstrs("type", "Unknown");

}  // namespace velmiros::types::block_fields
