// Writing a parsed config.toml back: tables in key order, through the locked atomic write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::api {

// The caller holds kernel::config_file_mutex() from its read of the file to this write. Fails
// with Io when the tree has no TOML text or the file cannot be written.
ApiOpResult<void> write_config_tree(const std::filesystem::path& path, document::Value root);

}  // namespace velmiros::api
