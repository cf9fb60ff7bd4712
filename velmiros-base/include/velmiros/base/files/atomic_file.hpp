// Rewriting a file so that readers see either the old or the new content, never a mix: the
// bytes go to a unique sibling `.tmp` file, are flushed to disk and renamed over the target.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "velmiros/base/files/io_error.hpp"

namespace velmiros::base {

// Writes `bytes` to `path` atomically. The temporary file `<name>.<pid>-<counter>-<random>.tmp`
// sits beside the target, so concurrent writers never share one. A new file gets `permissions`
// when given, else the mode of the file it replaces, else the default of the process umask.
// On failure the temporary file is removed and the target is untouched.
std::expected<void, IoError> write_file_atomic(
    const std::filesystem::path& path, std::string_view bytes,
    std::optional<std::filesystem::perms> permissions = std::nullopt);

}  // namespace velmiros::base
