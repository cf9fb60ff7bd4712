// The stored field names of each kind of content block, in the order the writer writes them.
#pragma once

#include <array>
#include <string_view>

namespace velmiros::types::block_fields {

inline constexpr std::array<std::string_view, 2> kText = {"text", "provider_metadata"};
inline constexpr std::array<std::string_view, 2> kImage = {"media_type", "data"};
inline constexpr std::array<std::string_view, 4> kToolUse = {"id", "name", "input",
                                                             "provider_metadata"};
inline constexpr std::array<std::string_view, 4> kToolResult = {"tool_use_id", "tool_name",
                                                                "content", "is_error"};
inline constexpr std::array<std::string_view, 1> kThinking = {"thinking"};

}  // namespace velmiros::types::block_fields
