// Confinement of paths that come from outside (tool arguments, API paths, names and ids,
// archive entries): the relative path is resolved against a root, symbolic links are followed,
// and anything that ends up outside the root is refused. Writers (and readers that must not be
// raced) open through open_confined, which resolves the path in the kernel, beneath the root,
// in the same call that opens it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmiros::base {

enum class PathErrorKind {
  empty,         // nothing given
  contains_nul,  // a NUL byte, which would cut the path short in system calls
  absolute,      // an absolute path, which would ignore the root
  outside_root,  // resolves (through ".." or a symbolic link) to a place outside the root
  bad_root,      // the root itself does not exist or cannot be resolved
  // A symbolic link whose target does not exist (yet): what it points at cannot be checked,
  // and creating a file through it could write anywhere.
  dangling_link,
  open_failed,  // open_confined only: the system refused the open; see `code`
};

struct PathError {
  PathErrorKind kind;
  std::string path;        // as given
  std::error_code code{};  // the system's error, for open_failed
};

// The resolved absolute path of `relative` under `root`. The root must exist; the path need
// not (a file about to be created), in which case its existing prefix is resolved and the rest
// is normalised. The root itself (".") is inside the root.
std::expected<std::filesystem::path, PathError> confine_path(const std::filesystem::path& root,
                                                             std::string_view relative);

// An open file descriptor, closed when this is destroyed.
class ConfinedFile {
 public:
  explicit ConfinedFile(int fd) : fd_(fd) {}
  ConfinedFile(ConfinedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ConfinedFile& operator=(ConfinedFile&& other) noexcept;
  ConfinedFile(const ConfinedFile&) = delete;
  ConfinedFile& operator=(const ConfinedFile&) = delete;
  ~ConfinedFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens `relative` under `root` with open(2) `flags` and `mode` (close-on-exec is added). The
// path takes the checks of confine_path, which follows its links; the place they lead to is
// then opened by the kernel beneath the root and without following any link (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), so a link swapped in between the check
// and the open is refused instead of followed: there is no gap to race. Where the kernel has no
// openat2, every component is opened in turn the same way. A path that leads outside (or meets
// a link that was not there at the check) is outside_root; any other refusal of the system is
// open_failed.
std::expected<ConfinedFile, PathError> open_confined(const std::filesystem::path& root,
                                                     std::string_view relative, int flags,
                                                     unsigned mode = 0644);

// True when `path` is `root` or lies below it; both must already be absolute and normalised.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace velmiros::base
