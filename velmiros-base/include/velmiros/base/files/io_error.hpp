// The error record of the file and process helpers of this library: which operation failed,
// on which path, and the system's error code.
#pragma once

#include <string>
#include <system_error>

namespace velmiros::base {

struct IoError {
  std::string operation;  // "open", "write", "rename", ...
  std::string path;
  std::error_code code;

  // "rename /home/u/x.json: No such file or directory"
  std::string text() const {
    std::string out = operation;
    if (!path.empty()) out += " " + path;
    if (code) out += ": " + code.message();
    return out;
  }
};

inline IoError io_error_from_errno(std::string operation, std::string path, int errno_value) {
  return IoError{std::move(operation), std::move(path),
                 std::error_code(errno_value, std::generic_category())};
}

}  // namespace velmiros::base
