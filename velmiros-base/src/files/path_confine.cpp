// Path confinement. The path is first normalised lexically, so that a ".." after a missing
// directory cannot be used to step onto a symbolic link without that link being resolved, and
// then resolved with the file system (weakly_canonical) and compared with the resolved root.
// weakly_canonical cannot resolve a link whose target is missing and keeps the link's own path,
// so every link on the way is looked at, and one that leads nowhere is refused.
#include "velmiros/base/files/path_confine.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace velmiros::base {
namespace {

// Whether a symbolic link on the way from `root` to `path` (which lies below it) has a target
// that, followed to its end, does not exist.
bool has_dangling_link(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::filesystem::path at = root;
  auto part = path.begin();
  for (auto r = root.begin(); r != root.end() && part != path.end(); ++r) ++part;
  for (; part != path.end(); ++part) {
    if (part->empty()) continue;
    at /= *part;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(at, error);
    if (error || !std::filesystem::exists(status)) return false;  // nothing further exists
    if (std::filesystem::is_symlink(status) && !std::filesystem::exists(at, error)) return true;
  }
  return false;
}

int openat2_beneath(int directory, const char* path, int flags, unsigned mode) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, directory, path, &how, sizeof how));
#else
  // Without openat2 there is no confined open: the parameters are unused.
  (void)directory, (void)path, (void)flags, (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

// Without openat2: one component at a time from the root, following no symbolic link at all.
int open_each_component(int root, const std::filesystem::path& relative, int flags, unsigned mode) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  if (parts.empty()) return ::openat(root, ".", flags | O_NOFOLLOW, mode);
  int directory = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(directory, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    struct stat info {};
    if (next < 0 && saved == ENOTDIR &&
        ::fstatat(directory, parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      saved = ELOOP;  // a link, which this way never follows
    }
    if (directory != root) ::close(directory);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    directory = next;
  }
  int fd = ::openat(directory, parts.back().c_str(), flags | O_NOFOLLOW, mode);
  const int saved = errno;
  if (directory != root) ::close(directory);
  errno = saved;
  return fd;
}

}  // namespace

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

  if (has_dangling_link(resolved_root, lexical)) return refuse(PathErrorKind::dangling_link);
  std::filesystem::path resolved = std::filesystem::weakly_canonical(lexical, error);
  if (error) return refuse(PathErrorKind::outside_root);
  if (!is_within(resolved_root, resolved)) return refuse(PathErrorKind::outside_root);
  return resolved;
}

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConfinedFile::~ConfinedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ConfinedFile, PathError> open_confined(const std::filesystem::path& root,
                                                     std::string_view relative, int flags,
                                                     unsigned mode) {
  auto checked = confine_path(root, relative);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto refuse = [&](int error) {
    // EXDEV and ELOOP are the kernel's words for a path that would leave the root.
    const PathErrorKind kind =
        error == EXDEV || error == ELOOP ? PathErrorKind::outside_root : PathErrorKind::open_failed;
    return std::unexpected(
        PathError{kind, std::string(relative), std::error_code(error, std::generic_category())});
  };

  std::error_code error;
  const std::filesystem::path resolved_root = std::filesystem::canonical(root, error);
  if (error) return std::unexpected(PathError{PathErrorKind::bad_root, std::string(relative)});
  const int directory = ::open(resolved_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0)
    return std::unexpected(PathError{PathErrorKind::bad_root, std::string(relative)});
  // The links on the way were followed by the check; what is opened is the place they lead
  // to, and the kernel refuses any link found on the way now (one swapped in after the check).
  std::filesystem::path beneath = checked->lexically_relative(resolved_root);
  if (beneath.empty()) beneath = ".";
  flags |= O_CLOEXEC;
  int fd = openat2_beneath(directory, beneath.c_str(), flags, mode);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // No openat2 here (an old kernel, or a filter that refuses it).
    fd = open_each_component(directory, beneath, flags, mode);
  }
  const int saved = errno;
  ::close(directory);
  if (fd < 0) return refuse(saved);
  return ConfinedFile(fd);
}

}  // namespace velmiros::base
