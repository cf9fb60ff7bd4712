// The file tools of an agent: `file_read` (one file's text, or a directory's listing),
// `file_list` (a directory's entry names) and `file_write` (a whole file, written atomically,
// refused when the content carries a placeholder that stands for left-out text).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

// Decimal, not 2 MiB: a file of exactly this size is read, one byte more is refused.
inline constexpr std::size_t MAX_FILE_READ_BYTES = 2'000'000;
// A listing stops after this many entries and says so in a last line.
inline constexpr std::size_t MAX_LISTED_ENTRIES = 10'000;

// The entry lines of a directory ("name", or "name/" for a directory that is no link), sorted
// by byte order, or the error text.
std::expected<std::vector<std::string>, std::string> list_directory_entries(
    const std::filesystem::path& directory);

// The snippet around the first marker (in list order) that the content holds, or nothing.
std::optional<std::string> find_placeholder_marker(std::string_view content);

ToolResult file_read(const nlohmann::json& input, const ToolContext& context);
ToolResult file_list(const nlohmann::json& input, const ToolContext& context);
ToolResult file_write(const nlohmann::json& input, const ToolContext& context);

}  // namespace velmiros::runtime::tools
