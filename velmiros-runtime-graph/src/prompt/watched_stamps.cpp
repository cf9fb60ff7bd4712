// Stamps kept while inotify reports no change to the entry or to the folders on the way to it.
// A change is reported to the queue within the system call that makes it, so reading the queue
// dry before answering shows every change that was complete by then.
#include "watched_stamps.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmiros::runtime {
namespace {

// A folder on the way: its entries created, removed, renamed or given other attributes, and the
// folder itself removed or renamed. Writes inside its files are not asked for.
constexpr std::uint32_t kFolderEvents =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// The entry itself, file or folder: its writes too (a file's size and times), reported however
// the file was reached (another hard link included).
constexpr std::uint32_t kEntryEvents = kFolderEvents | IN_MODIFY;
// The entry itself when only its identity is asked for: writes leave its device, inode and mode.
constexpr std::uint32_t kIdentityEvents = kFolderEvents;

// Kept answers and watches, at most; past them a path is looked at each time.
constexpr std::size_t kMaxEntries = 16'384;
constexpr std::size_t kMaxWatches = 8'192;

// File systems whose every change, made on this machine, is reported. Changes made on another
// machine to a network file system, or beneath an overlay's layers, are not.
// None when the file system could not be asked.
std::optional<bool> reports_every_change(const std::string& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return std::nullopt;
  switch (static_cast<std::uint64_t>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// An absolute path without empty, "." or ".." parts and without a trailing separator: the
// folders on its way are its prefixes.
bool plain_absolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// What a look gives: the whole stamp, or only which entry is there.
enum class Look { Stamp, Identity };

std::optional<FileStamp> identity_of(const std::optional<FileStamp>& stamp) {
  if (!stamp) return std::nullopt;
  return FileStamp{.device = stamp->device, .inode = stamp->inode, .mode = stamp->mode};
}

std::optional<FileStamp> look(const std::string& path, Look kind) {
  auto stamp = file_stamp(path);
  return kind == Look::Stamp ? stamp : identity_of(stamp);
}

class StampWatch {
 public:
  StampWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~StampWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  StampWatch(const StampWatch&) = delete;
  StampWatch& operator=(const StampWatch&) = delete;

  void catch_up() {
    if (fd_ < 0) return;
    std::lock_guard lock(mutex_);
    read_changes();
  }

  std::optional<FileStamp> stamp(const std::string& path, Look kind) {
    if (fd_ < 0) return look(path, kind);
    {
      std::lock_guard lock(mutex_);
      auto& entries = kind == Look::Stamp ? entries_ : identities_;
      // Only plain absolute paths are ever kept, so a kept one needs no second look at its form.
      if (auto it = entries.find(path); it != entries.end() && unchanged(it->second)) {
        return it->second.stamp;
      }
      if (plain_absolute(path)) {
        // Watches outlive the answers that asked for them (a killed agent's workspace stays):
        // when the budget would not hold this path's, all are dropped and made again as
        // answers are asked for, so the paths in use are watched, not the first ones seen.
        const auto needed = static_cast<std::size_t>(std::ranges::count(path, '/')) + 1;
        if (watches_.size() + needed > kMaxWatches) drop_watches();
        auto made = watch_path(path, kind);
        if (!made) return look(path, kind);
        // No change was taken in since its watches were read.
        made->matched_at = last_change_;
        if (entries_.size() + identities_.size() >= kMaxEntries) forget_entries();
        auto stamp = made->stamp;
        entries.insert_or_assign(path, std::move(*made));
        return stamp;
      }
    }
    return look(path, kind);
  }

 private:
  struct Watch {
    // Unique among all watches ever made: a number the system hands out again for a new watch
    // never matches what an answer saw of the old one.
    std::uint64_t changes = 0;
    bool every_name = false;  // the entry is this folder: any entry of it changes its stamp
    // Whether the file system of what is watched reports every change, once asked: a watch
    // stays with one file or folder, and that stays on its file system (a file system mounted
    // on the path later is another folder, given a watch of its own).
    std::optional<bool> every_change;
    std::set<std::string, std::less<>> names;  // the entries of it on the way to a kept path
  };
  struct Entry {
    std::optional<FileStamp> stamp;
    std::uint64_t overflows = 0;
    std::vector<std::pair<int, std::uint64_t>> seen;  // each watch with its changes when taken
    // last_change_ when `seen` was last found to match every watch: while it stands, no watch
    // changed, was dropped or missed changes since.
    std::uint64_t matched_at = 0;
  };

  void forget_entries() {
    entries_.clear();
    identities_.clear();
    for (auto& [wd, watch] : watches_) watch.names.clear();
  }

  void drop_watches() {
    for (const auto& [wd, watch] : watches_) ::inotify_rm_watch(fd_, wd);
    watches_.clear();
    entries_.clear();
    identities_.clear();
    // The removals queue their own events; read them now, before a new watch could be given a
    // number one of them names.
    read_changes();
    ++last_change_;
  }

  bool unchanged(Entry& entry) {
    if (entry.matched_at == last_change_) return true;
    if (entry.overflows != overflows_) return false;
    for (const auto& [wd, changes] : entry.seen) {
      auto it = watches_.find(wd);
      if (it == watches_.end() || it->second.changes != changes) return false;
    }
    entry.matched_at = last_change_;
    return true;
  }

  // Every change an entry's answer rests on moves last_change_ on: a watch's changes, a watch
  // dropped, changes missed.
  void note_missed_changes() {
    ++overflows_;
    ++last_change_;
  }

  void read_changes() {
    // One read takes every event that fits; a read that left room for the largest event found
    // the queue empty behind what it took.
    constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
    alignas(inotify_event) char buffer[16 * kLargestEvent];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // EAGAIN is an empty queue; any other failure leaves the changes unknown.
        if (errno != EAGAIN) note_missed_changes();
        return;
      }
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        take(*event);
        at += sizeof(inotify_event) + event->len;
      }
      if (static_cast<std::size_t>(n) + kLargestEvent <= sizeof buffer) return;
    }
  }

  void take(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      note_missed_changes();
      return;
    }
    auto it = watches_.find(event.wd);
    if (it == watches_.end()) return;
    // The watch is gone with its folder or file; what rested on it is taken again.
    if (event.mask & IN_IGNORED) {
      watches_.erase(it);
      ++last_change_;
      return;
    }
    Watch& watch = it->second;
    // The name is padded with NULs to its length.
    const std::string_view name = event.len ? std::string_view(event.name) : std::string_view();
    if (name.empty() || watch.every_name || watch.names.contains(name)) {
      watch.changes = ++last_change_;
    }
  }

  // Adds `mask` to the watch of what is at `path` now; the watch's number, or -1 with errno.
  int add_watch(const std::string& path, std::uint32_t mask) {
    if (watches_.size() >= kMaxWatches) {
      errno = ENOSPC;
      return -1;
    }
    const int wd = ::inotify_add_watch(fd_, path.c_str(), mask | IN_MASK_ADD | IN_DONT_FOLLOW);
    if (wd >= 0 && !watches_.contains(wd)) watches_[wd].changes = ++last_change_;
    return wd;
  }

  // reports_every_change of what watch `wd` is on, found at `path` when it was added.
  bool watched_reports_every_change(int wd, const std::string& path) {
    auto& known = watches_.at(wd).every_change;
    if (!known) known = reports_every_change(path);
    return known.value_or(false);
  }

  // The answer for `path` with the watches it rests on; none when it cannot be kept. Each
  // watch is in place before the look it guards, so a change after the look is reported.
  std::optional<Entry> watch_path(const std::string& path, Look kind) {
    Entry entry;
    entry.overflows = overflows_;
    std::string prefix = "/";
    int folder = add_watch(prefix, kFolderEvents | IN_ONLYDIR);
    if (folder < 0 || !watched_reports_every_change(folder, prefix)) return std::nullopt;
    std::size_t start = 1;
    while (true) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      const std::string_view name = std::string_view(path).substr(start, end - start);
      Watch& parent = watches_.at(folder);
      if (!parent.names.contains(name)) parent.names.emplace(name);
      entry.seen.emplace_back(folder, parent.changes);
      prefix.assign(path, 0, end);
      if (end == path.size()) break;
      folder = add_watch(prefix, kFolderEvents | IN_ONLYDIR);
      if (folder < 0) {
        // Nothing there, or no folder: the path leads nowhere until the entry named changes.
        // A link is followed by a look, so it is looked at each time.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        struct stat info {};
        if (errno == ENOTDIR && (::lstat(prefix.c_str(), &info) != 0 || S_ISLNK(info.st_mode))) {
          return std::nullopt;
        }
        return entry;
      }
      if (!watched_reports_every_change(folder, prefix)) return std::nullopt;
      start = end + 1;
    }
    const int wd = add_watch(path, kind == Look::Stamp ? kEntryEvents : kIdentityEvents);
    if (wd < 0) {
      if (errno != ENOENT) return std::nullopt;
      return entry;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      return entry;
    }
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return std::nullopt;
    if (S_ISDIR(info.st_mode)) {
      // A folder may be where another file system is mounted.
      if (!watched_reports_every_change(wd, path)) return std::nullopt;
      // Its entries change its stamp (times), not which folder it is.
      if (kind == Look::Stamp) watches_.at(wd).every_name = true;
    }
    entry.seen.emplace_back(wd, watches_.at(wd).changes);
    entry.stamp = look(path, kind);
    return entry;
  }

  const int fd_;
  std::mutex mutex_;
  std::uint64_t overflows_ = 0;
  std::uint64_t last_change_ = 0;
  std::unordered_map<int, Watch> watches_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Entry> identities_;  // answers of Look::Identity
};

StampWatch& stamp_watch() {
  static StampWatch watch;
  return watch;
}

}  // namespace

void catch_up_watched_stamps() {
  stamp_watch().catch_up();
}

std::optional<FileStamp> watched_file_stamp(const std::string& path) {
  return stamp_watch().stamp(path, Look::Stamp);
}

std::optional<FileStamp> watched_file_identity(const std::string& path) {
  return stamp_watch().stamp(path, Look::Identity);
}

}  // namespace velmiros::runtime
