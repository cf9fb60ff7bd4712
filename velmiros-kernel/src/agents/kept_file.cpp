// The workspace files' descriptors kept between turns.
#include "velmiros/kernel/agents/kept_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmiros::kernel {
namespace {

struct Kept {
  int flags = 0;
  struct stat info {};  // as it was opened
  std::shared_ptr<const KeptFile> file;
  std::uint64_t used = 0;
};

struct KeptFiles {
  std::mutex mutex;
  // By path; a path opened with other flags has an entry of its own beside it.
  std::unordered_map<std::string, std::vector<Kept>> files;
  std::size_t count = 0;
  std::uint64_t clock = 0;

  Kept* find(const std::string& path, int flags) {
    const auto it = files.find(path);
    if (it == files.end()) return nullptr;
    for (auto& entry : it->second) {
      if (entry.flags == flags) return &entry;
    }
    return nullptr;
  }
  // Takes the entry of `path` and `flags` out, handing back its descriptor.
  std::shared_ptr<const KeptFile> take(const std::string& path, int flags) {
    const auto it = files.find(path);
    if (it == files.end()) return nullptr;
    auto& entries = it->second;
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
      if (entry->flags != flags) continue;
      auto file = std::move(entry->file);
      entries.erase(entry);
      if (entries.empty()) files.erase(it);
      --count;
      return file;
    }
    return nullptr;
  }
  // Takes the entry used least recently out, handing back its descriptor.
  std::shared_ptr<const KeptFile> take_oldest() {
    const std::string* path = nullptr;
    const Kept* oldest = nullptr;
    for (const auto& [name, entries] : files) {
      for (const auto& entry : entries) {
        if (!oldest || entry.used < oldest->used) {
          oldest = &entry;
          path = &name;
        }
      }
    }
    if (!oldest) return nullptr;
    const std::string name = *path;
    return take(name, oldest->flags);
  }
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

// Two files a turn for each agent that had one lately, so enough for 128 agents' turns; every
// place is a descriptor taken from the room the daemon keeps for its files and databases, so at
// most a sixteenth of the descriptor limit (and never fewer than 32). Kept for fewer agents than
// take their turns in a round, each turn would find its files closed for the others'.
std::size_t most_kept_files() {
  static const std::size_t most = [] {
    constexpr std::size_t kFewest = 32;
    constexpr std::size_t kMost = 256;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
    return std::clamp(static_cast<std::size_t>(limit.rlim_cur) / 16, kFewest, kMost);
  }();
  return most;
}

OpenedFile open_kept(const std::string& path, int flags, mode_t mode) {
  KeptFiles& kept = kept_files();
  std::shared_ptr<const KeptFile> file;
  struct stat then {};
  {
    std::lock_guard lock(kept.mutex);
    if (auto* entry = kept.find(path, flags)) {
      file = entry->file;
      then = entry->info;
      entry->used = ++kept.clock;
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
    if (auto* entry = kept.find(path, flags); entry && entry->file == file) {
      dropped = kept.take(path, flags);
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
    evicted = kept.take(path, flags);
    if (!evicted && kept.count >= most_kept_files()) evicted = kept.take_oldest();
    kept.files[path].push_back(Kept{flags, info, opened, ++kept.clock});
    ++kept.count;
  }
  return {std::move(opened), info};
}

}  // namespace velmiros::kernel
