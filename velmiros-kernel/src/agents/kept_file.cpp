// The workspace files' descriptors kept between turns.
#include "velmiros/kernel/agents/kept_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace velmiros::kernel {
namespace {

// Two files a turn for each agent that had one lately; every place is a descriptor taken from
// the room the daemon keeps for its files and databases.
constexpr std::size_t kMostKept = 32;

struct Kept {
  std::string path;
  int flags = 0;
  struct stat info {};  // as it was opened
  std::shared_ptr<const KeptFile> file;
  std::uint64_t used = 0;
};

struct KeptFiles {
  std::mutex mutex;
  std::vector<Kept> files;
  std::uint64_t clock = 0;
};

// Never destroyed: a turn may still write while the program exits.
KeptFiles& kept_files() {
  static auto* files = new KeptFiles();
  return *files;
}

// The path names the file the descriptor was opened on, whose owner and permissions are as they
// were: opening the path again would give that file, and allow what it allowed then.
bool same_file(const struct stat& then, const struct stat& now) {
  return then.st_dev == now.st_dev && then.st_ino == now.st_ino && then.st_mode == now.st_mode &&
         then.st_uid == now.st_uid && then.st_gid == now.st_gid;
}

}  // namespace

KeptFile::~KeptFile() {
  ::close(fd_);
}

OpenedFile open_kept(const std::string& path, int flags, mode_t mode) {
  KeptFiles& kept = kept_files();
  std::shared_ptr<const KeptFile> file;
  struct stat then {};
  {
    std::lock_guard lock(kept.mutex);
    for (auto& entry : kept.files) {
      if (entry.flags != flags || entry.path != path) continue;
      file = entry.file;
      then = entry.info;
      entry.used = ++kept.clock;
      break;
    }
  }
  if (file) {
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && same_file(then, now)) return {std::move(file), now};
  }
  // Dropped (and closed once nobody writes through it) before the path is opened again.
  std::shared_ptr<const KeptFile> dropped;
  if (file) {
    std::lock_guard lock(kept.mutex);
    for (auto it = kept.files.begin(); it != kept.files.end(); ++it) {
      if (it->file == file) {
        dropped = std::move(it->file);
        kept.files.erase(it);
        break;
      }
    }
  }
  file.reset();
  dropped.reset();
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return {};
  auto opened = std::make_shared<const KeptFile>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {std::move(opened), std::nullopt};
  if (!S_ISREG(info.st_mode)) return {std::move(opened), info};
  std::shared_ptr<const KeptFile> evicted;
  {
    std::lock_guard lock(kept.mutex);
    // Another turn may have opened the same path meanwhile: the newer descriptor is kept.
    for (auto it = kept.files.begin(); it != kept.files.end(); ++it) {
      if (it->flags == flags && it->path == path) {
        evicted = std::move(it->file);
        kept.files.erase(it);
        break;
      }
    }
    if (!evicted && kept.files.size() >= kMostKept) {
      auto oldest = kept.files.begin();
      for (auto it = kept.files.begin(); it != kept.files.end(); ++it) {
        if (it->used < oldest->used) oldest = it;
      }
      evicted = std::move(oldest->file);
      kept.files.erase(oldest);
    }
    kept.files.push_back(Kept{path, flags, info, opened, ++kept.clock});
  }
  return {std::move(opened), info};
}

}  // namespace velmiros::kernel
