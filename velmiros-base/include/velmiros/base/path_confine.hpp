// Confinement of paths that come from outside (tool arguments, API paths, names and ids,
// archive entries): the relative path is resolved against a root, symbolic links are followed,
// and anything that ends up outside the root is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmiros::base {

enum class PathErrorKind {
  empty,         // nothing given
  contains_nul,  // a NUL byte, which would cut the path short in system calls
  absolute,      // an absolute path, which would ignore the root
  outside_root,  // resolves (through ".." or a symbolic link) to a place outside the root
  bad_root,      // the root itself does not exist or cannot be resolved
};

struct PathError {
  PathErrorKind kind;
  std::string path;  // as given
};

// The resolved absolute path of `relative` under `root`. The root must exist; the path need
// not (a file about to be created), in which case its existing prefix is resolved and the rest
// is normalised. The root itself (".") is inside the root.
std::expected<std::filesystem::path, PathError> confine_path(const std::filesystem::path& root,
                                                             std::string_view relative);

// True when `path` is `root` or lies below it; both must already be absolute and normalised.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace velmiros::base
