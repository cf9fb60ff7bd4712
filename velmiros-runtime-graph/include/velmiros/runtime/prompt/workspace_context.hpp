// What an agent's workspace directory holds, for the system prompt: the kind of project, whether
// it is a git repository, and the agent's context files. Files are read only from inside the
// workspace (a symbolic link that leads out of it is not followed) and only up to 32 KiB.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime {

enum class ProjectType { Rust, Node, Python, Go, Java, DotNet, Unknown };

// "Rust", "Node.js", "Python", "Go", "Java", ".NET", "Unknown".
std::string_view project_type_name(ProjectType type);

struct ContextFile {
  std::string content;
  std::int64_t modified_ns = 0;  // the file's last-write time when it was read
  friend bool operator==(const ContextFile&, const ContextFile&) = default;
};

// Context-file names in load order.
inline constexpr std::array<std::string_view, 5> kContextFileNames = {
    "AGENTS.md", "SOUL.md", "TOOLS.md", "IDENTITY.md", "HEARTBEAT.md"};

// Larger context files are skipped.
inline constexpr std::uint64_t kContextFileMaxBytes = 32'768;

struct WorkspaceContext {
  std::filesystem::path path;
  std::map<std::string, ContextFile, std::less<>> files;  // only names from the list above
  ProjectType project_type = ProjectType::Unknown;
  bool is_git_repo = false;
  bool has_marlquin_dir = false;
};

// What stat shows of an entry (links followed), to tell that it changed since it was read.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint32_t mode = 0;  // type and permission bits
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The text of `directory / name` for a relative `name` with no separator in it (the context and
// identity files' names), made without splitting either into a path's components.
std::string path_in(const std::filesystem::path& directory, std::string_view name);
// The same text written over `out`, in the room it has.
void assign_path_in(std::string& out, const std::filesystem::path& directory,
                    std::string_view name);

// The stamp of `path`; nullopt when nothing is there (or it cannot be read).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// What file_stamp(path) gives of the entry's device, inode and mode, with size and times 0: which
// file is there now. Writes to the file leave that as it is, so a file written all the time (a
// database) is answered without a look while the system reports no change to the folders on the
// way nor to the entry's attributes (inotify; otherwise it is looked at). A change complete
// before the call shows in its answer.
std::optional<FileStamp> file_identity_stamp(const std::filesystem::path& path);

// The stamps of the files one prompt looks at, each taken at its first look, so that a file
// several parts of the same prompt ask about (the identity files are context files too) is
// looked at once. Lives for one prompt: a change after the first look shows at the next one.
// Each look gives what file_stamp gives at that moment; where the system can report changes to
// the entries on the way to a path (inotify), a stamp taken before and not reported changed
// since the memo was made is given without looking again.
class StampMemo {
 public:
  StampMemo();
  ~StampMemo();
  StampMemo(const StampMemo&) = delete;
  StampMemo& operator=(const StampMemo&) = delete;
  std::optional<FileStamp> of(const std::filesystem::path& path);
  // The same look by the path's text, without making a path of it.
  std::optional<FileStamp> of_native(const std::string& path);

 private:
  // A prompt looks at a score of paths: their texts are kept one after another in one string,
  // each look by where its path is, so the memo allocates twice, not once for every path.
  struct Taken {
    std::size_t at = 0;
    std::size_t size = 0;
    std::optional<FileStamp> stamp;
  };
  // The room of this thread's last memo, kept for its next one.
  struct Room {
    std::string paths;
    std::vector<Taken> taken;
  };
  static Room& kept_room();
  std::string paths_;
  std::vector<Taken> taken_;
};

// A file written in the last two seconds may be written again within the same tick of the file
// system's clock, leaving its stamp as it was: what was read under such a stamp is not kept.
bool stamp_settled(const std::optional<FileStamp>& stamp);

// Values read from files, kept while the stamps of those files stay as they were when the value
// was read. Holds at most `capacity` keys (all are dropped when a new one would pass it).
template <class Value>
class StampedCache {
 public:
  using Stamps = std::vector<std::optional<FileStamp>>;
  explicit StampedCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<Value> find(const std::string& key,
                            std::span<const std::optional<FileStamp>> stamps) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !same_stamps(it->second.first, stamps)) return std::nullopt;
    return it->second.second;
  }
  // Keeps `value` unless one of the stamps is too recent to be trusted.
  void keep(const std::string& key, std::span<const std::optional<FileStamp>> stamps,
            const Value& value) {
    for (const auto& stamp : stamps) {
      if (!stamp_settled(stamp)) return;
    }
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_ && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(key, std::pair(Stamps(stamps.begin(), stamps.end()), value));
  }

 private:
  static bool same_stamps(const Stamps& kept, std::span<const std::optional<FileStamp>> now) {
    if (kept.size() != now.size()) return false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i] != now[i]) return false;
    }
    return true;
  }

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<Stamps, Value>, std::less<>> entries_;
};

// Log target of the loading events.
inline constexpr std::string_view kWorkspaceContextLogTarget =
    "velmiros_runtime::workspace_context";

// Never fails: missing or unreadable entries count as absent. The result is kept while the
// directory and its context files keep their stamps, so an unchanged workspace is not read again.
// With a memo, the stamps are the memo's.
WorkspaceContext load_workspace_context(const std::filesystem::path& workspace,
                                        StampMemo* memo = nullptr);

// The file `name` of the workspace with its last-write time; nothing when it is missing, not a
// regular file, larger than 32 KiB, not UTF-8 text, or reached through a link that leaves the
// workspace. The kernel reads the identity files of the system prompt through it too.
std::optional<ContextFile> read_context_file(const std::filesystem::path& workspace,
                                             std::string_view name);

// Some entry of the directory (not recursive) has this extension (given without the dot); a
// name whose only dot is its first character has none.
bool dir_has_extension(const std::filesystem::path& directory, std::string_view extension);

// The current text of a context file: the stored one while the file is unchanged, else read
// again (a file that is gone or no longer readable is forgotten).
std::optional<std::string> context_file(WorkspaceContext& context, std::string_view name,
                                        StampMemo* memo = nullptr);

// The "## Workspace Context" section: the project line, the git line and the first 200 bytes of
// each context file. Headings inside the files are escaped so that they stay file text.
std::string workspace_context_section(WorkspaceContext& context, StampMemo* memo = nullptr);
// The same section of the workspace's context, kept while the directory and its context files
// keep their stamps (as the context itself is); with a memo, the stamps are the memo's.
std::string kept_workspace_context_section(const std::filesystem::path& workspace,
                                           StampMemo* memo = nullptr);

}  // namespace velmiros::runtime
