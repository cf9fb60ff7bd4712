// Reading a whole file as UTF-8 text, for the configuration files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmiros::kernel {

// The file's bytes, or the operating system's error text; a file that is not a regular one (a
// pipe, a device) is refused, and so are bytes that are not valid UTF-8 ("stream did not contain
// valid UTF-8").
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// True when the file's metadata can be read (links followed): it exists and can be examined.
bool has_metadata(const std::filesystem::path& path);

}  // namespace velmiros::kernel
