// Path confinement. The path is first normalised lexically, so that a ".." after a missing
// directory cannot be used to step onto a symbolic link without that link being resolved, and
// then resolved with the file system (weakly_canonical) and compared with the resolved root.
#include "velmiros/base/path_confine.hpp"

#include <algorithm>

namespace velmiros::base {

bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto root_end = root.end();
  // A trailing separator gives an empty last element; it does not count.
  if (!root.empty() && root.filename().empty()) --root_end;
  auto [root_at, path_at] = std::mismatch(root.begin(), root_end, path.begin(), path.end());
  return root_at == root_end;
}

std::expected<std::filesystem::path, PathError> confine_path(const std::filesystem::path& root,
                                                             std::string_view relative) {
  auto refuse = [&](PathErrorKind kind) {
    return std::unexpected(PathError{kind, std::string(relative)});
  };
  if (relative.empty()) return refuse(PathErrorKind::empty);
  if (relative.find('\0') != std::string_view::npos) return refuse(PathErrorKind::contains_nul);
  std::filesystem::path given(relative);
  if (given.is_absolute() || given.has_root_name() || relative.front() == '/') {
    return refuse(PathErrorKind::absolute);
  }

  std::error_code error;
  std::filesystem::path resolved_root = std::filesystem::canonical(root, error);
  if (error) return refuse(PathErrorKind::bad_root);

  std::filesystem::path lexical = (resolved_root / given).lexically_normal();
  if (!is_within(resolved_root, lexical)) return refuse(PathErrorKind::outside_root);

  std::filesystem::path resolved = std::filesystem::weakly_canonical(lexical, error);
  if (error) return refuse(PathErrorKind::outside_root);
  if (!is_within(resolved_root, resolved)) return refuse(PathErrorKind::outside_root);
  return resolved;
}

}  // namespace velmiros::base
