// The file tools of an agent: `file_read` (one file's text, or a directory's listing),
// `file_list` (a directory's entry names) and `file_write` (a whole file, written atomically,
// refused when the content carries a placeholder that stands for left-out text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/tools/tool_context.hpp"
#include "velmiros/runtime/tools/tool_error.hpp"

namespace velmiros::runtime::tools {

// Decimal, not 2 MiB: a file of exactly this size is read, one byte more is refused.
inline constexpr std::size_t MAX_FILE_READ_BYTES = 2'000'000;

// The entry lines of a directory ("name", or "name/" for a directory that is no link), sorted
// by byte order, or the error text.
std::expected<std::vector<std::string>, ToolError> list_directory_entries(
    const std::filesystem::path& directory);

// A whole file, read with at most one byte past `limit` so that an oversized file is told apart
// without being read whole (`size` then exceeds the limit and `bytes` is incomplete). Opened
// without blocking, so that a named pipe in the workspace cannot hold the call forever.
struct FileBytes {
  std::string bytes;
  std::uint64_t size = 0;
};
std::expected<FileBytes, ToolError> read_file_bounded(const std::filesystem::path& path,
                                                      std::size_t limit);

// The snippet around the first marker (in list order) that the content holds, or nothing.
std::optional<std::string> find_placeholder_marker(std::string_view content);

ToolResult file_read(const nlohmann::json& input, const ToolContext& context);
ToolResult file_list(const nlohmann::json& input, const ToolContext& context);
ToolResult file_write(const nlohmann::json& input, const ToolContext& context);

}  // namespace velmiros::runtime::tools
