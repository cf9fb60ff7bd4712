// Descriptors of the workspace files every turn writes (the session mirror, the daily note),
// kept open from one turn to the next: opening a file by its path and closing it again cost a
// turn more than the write itself. A kept descriptor is used only while its path still names the
// same file with the same owner and mode, so that a file renamed, removed, replaced or made
// read-only in between is opened afresh, as it would be without one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velmiros::kernel {

// One descriptor, closed when its last holder lets go.
class KeptFile {
 public:
  explicit KeptFile(int fd) : fd_(fd) {}
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct OpenedFile {
  std::shared_ptr<const KeptFile> file;  // null: it could not be opened, errno says why
  std::optional<struct stat> info;       // the file's status, when it could be read
};

// What ::open(path, flags, mode) followed by ::fstat gives: a descriptor of the file `path` names
// now, and its status. The descriptor may be one an earlier call with the same path and flags
// opened (so `flags` must not hold O_TRUNC or O_EXCL, whose effect is the open's own); up to
// most_kept_files() regular files are kept, the ones used least recently closed first.
OpenedFile open_kept(const std::string& path, int flags, mode_t mode);

// How many descriptors open_kept keeps at most: from 32 to 256, by the descriptor limit.
std::size_t most_kept_files();

}  // namespace velmiros::kernel
