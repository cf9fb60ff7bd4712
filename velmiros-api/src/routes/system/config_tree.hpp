// Writing a parsed config.toml back: tables in key order, through the locked atomic write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "velmiros/document/value.hpp"

namespace velmiros::api {

// The caller holds kernel::config_file_mutex() from its read of the file to this write.
std::expected<void, std::string> write_config_tree(const std::filesystem::path& path,
                                                   document::Value root);

}  // namespace velmiros::api
