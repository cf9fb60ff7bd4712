// Atomic file rewrite: unique temporary sibling, write, fsync, rename, fsync of the directory.
#include "velmiros/base/files/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "velmiros/base/thread_random.hpp"

namespace velmiros::base {
namespace {

std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}-{}-{:08x}", ::getpid(), counter.fetch_add(1),
                     static_cast<std::uint32_t>(thread_random()()));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Flushes the directory entry of the rename; a failure here does not undo the write.
void sync_directory(const std::filesystem::path& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view bytes,
                                               std::optional<std::filesystem::perms> permissions) {
  std::filesystem::path temp = path;
  temp += "." + unique_suffix() + ".tmp";

  mode_t mode = 0666;
  bool exact_mode = true;
  if (permissions) {
    mode = static_cast<mode_t>(*permissions) & 07777;
  } else if (struct stat existing; ::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    exact_mode = false;
  }

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(io_error_from_errno("create", temp.string(), errno));

  auto fail = [&](const char* operation, const std::filesystem::path& on) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(io_error_from_errno(operation, on.string(), error));
  };

  // The umask has narrowed the mode of the new file; an explicit or inherited mode is set as is.
  if (exact_mode && ::fchmod(fd, mode) != 0) return fail("chmod", temp);
  if (!write_all(fd, bytes)) return fail("write", temp);
  if (::fsync(fd) != 0) return fail("fsync", temp);
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail("close", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", path);
  sync_directory(path.parent_path());
  return {};
}

}  // namespace velmiros::base
