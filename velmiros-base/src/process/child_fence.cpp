// The Landlock fence of a child process: the ruleset is built in the parent, where allocation
// is allowed; the child only restricts itself with it.
#include "velmiros/base/process/child_fence.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "velmiros/base/files/path_confine.hpp"

namespace velmiros::base {
namespace {

namespace fs = std::filesystem;

// Rights newer than the system's header knows.
constexpr std::uint64_t kTruncate = 1ULL << 14;  // version 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // version 5

std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1: bits 0 to 12
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

// The rights that apply to a file that is no folder.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | kTruncate | kIoctlDev;

class Ruleset {
 public:
  Ruleset(int fd, std::uint64_t handled) : fd_(fd), handled_(handled) {}
  ~Ruleset() {
    if (fd_ >= 0) ::close(fd_);
  }
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;
  int release() { return std::exchange(fd_, -1); }

  // Grants `rights` beneath `path`; a path that vanished or cannot be opened stays closed.
  void grant(const fs::path& path, std::uint64_t rights) {
    const int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (target < 0) return;
    struct stat info {};
    if (::fstat(target, &info) == 0) add(target, info, rights);
    ::close(target);
  }
  // Grants `rights` beneath the entry `name` of the open folder `folder`, unless it is a link
  // (met where it leads, which the fence judges there) or cannot be opened.
  void grant_entry(int folder, const char* name, std::uint64_t rights) {
    const int target = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) return;
    struct stat info {};
    if (::fstat(target, &info) == 0 && !S_ISLNK(info.st_mode)) add(target, info, rights);
    ::close(target);
  }
  std::uint64_t all() const { return handled_; }

 private:
  void add(int target, const struct stat& info, std::uint64_t rights) {
    if (!S_ISDIR(info.st_mode)) rights &= kFileRights;
    landlock_path_beneath_attr rule{.allowed_access = rights & handled_, .parent_fd = target};
    // A refused rule leaves the path closed, which is the safe side.
    (void)::syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  }

  int fd_;
  std::uint64_t handled_;
};

fs::path absolute_form(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

// The absolute forms of a fence's paths, which mostly share their folder (a home's entries):
// each folder is resolved once, and a path whose last part is no link is that folder's form
// with its name, as resolving it whole would give (a link, or a path that cannot be looked at
// for another reason than not being there, is resolved whole).
class FenceResolver {
 public:
  fs::path absolute(const fs::path& path) {
    const fs::path name = path.filename();
    if (!path.is_absolute() || name.empty() || name == "." || name == "..") {
      return absolute_form(path);
    }
    auto [folder, fresh] = folders_.try_emplace(path.parent_path());
    if (fresh) {
      std::error_code error;
      fs::path resolved = fs::weakly_canonical(folder->first, error);
      if (!error) folder->second = std::move(resolved);
    }
    if (!folder->second) return absolute_form(path);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 ? S_ISLNK(info.st_mode)
                                          : errno != ENOENT && errno != ENOTDIR) {
      return absolute_form(path);
    }
    return *folder->second / name;
  }

 private:
  std::map<fs::path, std::optional<fs::path>> folders_;
};

// How long after a folder's last change its change time is trusted to show the next one: a
// change stamps the folder with the file system's clock, which lags the system's by up to a
// tick, so a change made in the same tick as the one before may leave the stamp as it was. A
// stamp of whole milliseconds comes from a file system that keeps coarser stamps (whole
// seconds on some) and gets the longer margin.
std::chrono::nanoseconds change_time_margin(const timespec& stamp) {
  static const std::chrono::nanoseconds tick = []() -> std::chrono::nanoseconds {
    timespec resolution{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return std::chrono::seconds(1);
    return std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
  }();
  constexpr std::chrono::milliseconds kFineMargin{20};
  constexpr std::chrono::seconds kCoarseMargin{2};
  constexpr long kNanosPerMilli = 1'000'000;
  if (stamp.tv_nsec % kNanosPerMilli == 0) return kCoarseMargin;
  return std::max<std::chrono::nanoseconds>(kFineMargin, 2 * tick);
}

std::chrono::nanoseconds stamp_since_epoch(const timespec& stamp) {
  return std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
}

// A folder as a ruleset was built from it: which one it is and, for a folder on the way, its
// entries, the things the ruleset's rules were made from. `found` is false for a folder that
// was not there.
struct FolderLook {
  bool found = false;
  dev_t device = 0;
  ino_t inode = 0;
  // The folder's change time when it was looked at. Adding, removing or renaming an entry sets
  // it anew, and no program can set it back; `settled` says that the folder's last change was
  // older than the listing by more than the stamp's margin, so that any change after the
  // listing shows as another change time.
  timespec changed{};
  bool settled = false;
  // Each entry's name, a null, its inode and its type, in the order the listing gave them (a
  // folder listed again unchanged lists in the same order; another order only builds anew).
  std::string entries;

  static FolderLook of(const fs::path& folder, bool with_entries) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {};
    FolderLook look{true, info.st_dev, info.st_ino, info.st_ctim, false, {}};
    if (!with_entries) return look;
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
    look.settled =
        stamp_since_epoch(info.st_ctim) + change_time_margin(info.st_ctim) < stamp_since_epoch(now);
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return look;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      look.entries.append(name);
      look.entries.push_back('\0');
      const ino_t inode = entry->d_ino;
      look.entries.append(reinterpret_cast<const char*>(&inode), sizeof inode);
      look.entries.push_back(static_cast<char>(entry->d_type));
    }
    ::closedir(listing);
    return look;
  }
  // Calls `visit(name, type)` for each entry as listed.
  template <typename Visit>
  void for_each_entry(Visit&& visit) const {
    for (std::size_t at = 0; at < entries.size();) {
      const std::size_t end = entries.find('\0', at);
      const char* name = entries.data() + at;
      at = end + 1 + sizeof(ino_t);
      visit(name, static_cast<unsigned char>(entries[at]));
      ++at;
    }
  }
  bool same_folder(const FolderLook& other) const {
    return found == other.found && device == other.device && inode == other.inode;
  }
};

// Each ruleset opens every entry of every folder on the way to a closed path (a home's
// parent may hold hundreds), a few system calls each: the last one built is kept and given
// again while the fence is the same and every folder on the way lists the same entries. A
// folder whose change time is as it was and was settled when it was listed lists the same
// entries without being listed again (a shared temporary folder may hold thousands); any other
// is listed again, and a folder that lists the same entries is kept with its new look. A kept
// folder is granted whole: only which folder it is counts, not what it holds.
struct KeptRuleset {
  std::vector<fs::path> closed;
  std::vector<fs::path> kept;
  std::vector<std::pair<fs::path, FolderLook>> way;
  std::vector<std::pair<fs::path, FolderLook>> granted_whole;
  int fd = -1;
};

// Never destroyed: children may still be started while the program exits.
std::mutex& kept_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
KeptRuleset& kept_ruleset() {
  static auto* kept = new KeptRuleset;
  return *kept;
}

bool same_change_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a folder on the way still lists what `seen` holds; refreshes `seen` when it was
// listed again with the same entries.
bool lists_as_seen(const fs::path& folder, FolderLook& seen) {
  const FolderLook now = FolderLook::of(folder, false);
  if (!now.same_folder(seen)) return false;
  if (seen.settled && same_change_time(now.changed, seen.changed)) return true;
  FolderLook listed = FolderLook::of(folder, true);
  if (!listed.same_folder(seen) || listed.entries != seen.entries) return false;
  seen = std::move(listed);
  return true;
}

bool still_as_seen(KeptRuleset& last) {
  const bool way_same = std::ranges::all_of(
      last.way, [](auto& look) { return lists_as_seen(look.first, look.second); });
  return way_same && std::ranges::all_of(last.granted_whole, [](const auto& look) {
           return FolderLook::of(look.first, false).same_folder(look.second);
         });
}

// The names of the entries of `folder` that are closed or on the way.
std::set<std::string, std::less<>> names_in(const fs::path& folder,
                                            const std::vector<fs::path>& closed,
                                            const std::set<fs::path>& way) {
  std::set<std::string, std::less<>> names;
  const auto add = [&](const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    if (normal.parent_path() == folder) names.insert(normal.filename().string());
  };
  for (const auto& path : closed) add(path);
  for (const auto& path : way) add(path);
  return names;
}

}  // namespace

int child_fence_abi() {
  static const int abi = [] {
    const long version =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
  }();
  return abi;
}

std::expected<int, IoError> build_child_fence(const ChildFence& fence) {
  const int abi = child_fence_abi();
  if (abi == 0) return -1;

  FenceResolver resolver;
  std::vector<fs::path> closed;
  for (const auto& path : fence.closed) closed.push_back(resolver.absolute(path));
  std::vector<fs::path> kept;
  for (const auto& path : fence.kept) kept.push_back(resolver.absolute(path));
  auto is_closed = [&](const fs::path& path) {
    return std::ranges::any_of(closed, [&](const fs::path& c) { return is_within(c, path); });
  };
  // The folders on the way to a closed path, outside every closed one: listed, and each of
  // their other entries granted whole.
  std::set<fs::path> way;
  for (const auto& path : closed) {
    for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
      if (!is_closed(up)) way.insert(up);
      if (up == up.root_path()) break;
    }
  }
  {
    std::lock_guard lock(kept_mutex());
    auto& last = kept_ruleset();
    if (last.fd >= 0 && last.closed == closed && last.kept == kept && still_as_seen(last)) {
      const int copy = ::fcntl(last.fd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) return copy;
    }
  }

  landlock_ruleset_attr attributes{.handled_access_fs = handled_rights(abi)};
  const long made = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (made < 0) return std::unexpected(io_error_from_errno("landlock", "", errno));
  Ruleset ruleset(static_cast<int>(made), attributes.handled_access_fs);
  // Each folder is looked at before it is listed: a change while it is listed shows later.
  std::vector<std::pair<fs::path, FolderLook>> looks;
  std::vector<std::pair<fs::path, FolderLook>> granted_whole;
  for (const auto& folder : way) {
    const auto& look = looks.emplace_back(folder, FolderLook::of(folder, true)).second;
    ruleset.grant(folder, LANDLOCK_ACCESS_FS_READ_DIR);
    const int opened = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) continue;
    // The folder is on the way and outside every closed path, so an entry of it is closed or
    // on the way only by its own name.
    const auto passed = names_in(folder, closed, way);
    look.for_each_entry([&](const char* name, unsigned char type) {
      if (type == DT_LNK || passed.contains(name)) return;
      ruleset.grant_entry(opened, name, ruleset.all());
    });
    ::close(opened);
  }
  for (const auto& folder : kept) {
    const bool holds_closed =
        std::ranges::any_of(closed, [&](const fs::path& c) { return is_within(folder, c); });
    if (holds_closed) continue;
    granted_whole.emplace_back(folder, FolderLook::of(folder, false));
    ruleset.grant(folder, ruleset.all());
  }
  const int built = ruleset.release();
  {
    std::lock_guard lock(kept_mutex());
    auto& last = kept_ruleset();
    if (last.fd >= 0) ::close(last.fd);
    last = KeptRuleset{std::move(closed), std::move(kept), std::move(looks),
                       std::move(granted_whole), ::fcntl(built, F_DUPFD_CLOEXEC, 0)};
  }
  return built;
}

}  // namespace velmiros::base
