// Whole-file reads that open regular files only and stop at a stated size.
#include "velmiros/base/files/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "velmiros/base/files/path_confine.hpp"

namespace velmiros::base {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor it holds.
class OpenFile {
 public:
  // Takes ownership of the descriptor. Copying is deleted because two owners would close the same
  // number twice.
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::error_code errno_code(int value) {
  return std::error_code(value, std::generic_category());
}

// O_NONBLOCK keeps the open of a named pipe from waiting for a writer that never comes; the
// fstat after it refuses what is not a regular file before a byte is read.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The caller must close the descriptor this returns. Without a folder in the bound, the path is
// opened directly and symbolic links are followed; with one, the open goes through open_confined.
// The returned value can still be -1, when the final dup fails, so the caller checks for that too.
std::expected<int, FileReadError> open_for_reading(const fs::path& path,
                                                   const FileReadBound& bound) {
  if (!bound.within) {
    const int fd = ::open(path.c_str(), kOpenFlags);
    if (fd < 0) {
      return std::unexpected(
          FileReadError{FileReadErrorKind::open_failed, path.string(), 0, errno_code(errno)});
    }
    return fd;
  }
  std::error_code ec;
  // Symbolic links in both paths are resolved before they are compared, so a link that leads out
  // of the folder gives a path starting with "..", which open_confined refuses. With no links
  // involved, folder /srv/a and path /srv/a/x/../f give "f".
  const fs::path relative = fs::relative(path, *bound.within, ec);
  if (ec || relative.empty()) {
    return std::unexpected(FileReadError{FileReadErrorKind::outside_folder, path.string()});
  }
  auto opened = open_confined(*bound.within, relative.string(), kOpenFlags);
  if (!opened) {
    const PathError& failed = opened.error();
    if (failed.kind == PathErrorKind::open_failed) {
      return std::unexpected(
          FileReadError{FileReadErrorKind::open_failed, path.string(), 0, failed.code});
    }
    // open_confined gives no error code for a folder it cannot resolve or open, so a fixed "no
    // such file" code stands in for the cause.
    if (failed.kind == PathErrorKind::bad_root) {
      return std::unexpected(
          FileReadError{FileReadErrorKind::open_failed, path.string(), 0,
                        std::make_error_code(std::errc::no_such_file_or_directory)});
    }
    return std::unexpected(FileReadError{FileReadErrorKind::outside_folder, path.string()});
  }
  ConfinedFile file = std::move(*opened);
  // The ConfinedFile closes its own descriptor when this function returns; the duplicate keeps the
  // same open file available to the caller.
  return ::dup(file.fd());
}

}  // namespace

std::string FileReadError::text() const {
  switch (kind) {
    case FileReadErrorKind::open_failed:
      return "open " + path + ": " + code.message();
    case FileReadErrorKind::not_regular:
      return path + " is not a regular file";
    case FileReadErrorKind::too_large:
      return path + " is larger than " + std::to_string(limit) + " bytes";
    case FileReadErrorKind::outside_folder:
      return path + " leads outside its folder";
    case FileReadErrorKind::read_failed:
      return "read " + path + ": " + code.message();
  }
  return path;
}

std::expected<std::string, FileReadError> read_bounded_file(const fs::path& path,
                                                            const FileReadBound& bound) {
  auto fd = open_for_reading(path, bound);
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) {
    return std::unexpected(
        FileReadError{FileReadErrorKind::open_failed, path.string(), 0, errno_code(errno)});
  }
  // From here on, every return closes the descriptor.
  OpenFile file(*fd);
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) {
    return std::unexpected(
        FileReadError{FileReadErrorKind::read_failed, path.string(), 0, errno_code(errno)});
  }
  // The check is made on the open descriptor, not the path, so the file checked is the one that
  // gets read.
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(FileReadError{FileReadErrorKind::not_regular, path.string()});
  }
  const auto too_large = [&] {
    return std::unexpected(
        FileReadError{FileReadErrorKind::too_large, path.string(), bound.max_bytes});
  };
  // Refuses early, before memory is reserved for the contents. A file of exactly max_bytes passes.
  // Some files, such as those under /proc, report size 0 yet have contents; they are held to the
  // limit by the loop below.
  if (status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) > bound.max_bytes) {
    return too_large();
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 0));
  char chunk[64 * 1024];
  while (true) {
    const ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          FileReadError{FileReadErrorKind::read_failed, path.string(), 0, errno_code(errno)});
    }
    // A read of zero bytes is the end of the file, so a file that shrank since fstat simply gives
    // a shorter string.
    if (n == 0) break;
    // The size fstat gave is no promise: the file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > bound.max_bytes) return too_large();
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  // The largest possible limit and no folder: size is not a reason for refusal here. Every error
  // becomes nullopt, while an empty file gives an empty string, so callers can tell the two apart.
  auto text = read_bounded_file(path, {std::numeric_limits<std::uint64_t>::max(), std::nullopt});
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace velmiros::base
