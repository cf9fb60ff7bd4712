// A copy of the log in a file, beside standard output.
#pragma once

#include <cstddef>
#include <filesystem>

namespace velmiros::base {

// Also writes every event that passes the filter, without colour, to `path` (its folder made
// when missing); at `max_bytes` the file moves to `<stem>.1<ext>` (older copies up to `keep`) and
// a new one starts. False when the file cannot be opened; standard output goes on either way.
bool add_log_file(const std::filesystem::path& path, std::size_t max_bytes, std::size_t keep);

}  // namespace velmiros::base
