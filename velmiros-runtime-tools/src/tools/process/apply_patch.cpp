// apply_patch: all operations of a patch are worked out in memory first; only when every one
// of them succeeds are the files written, each atomically (a sibling temporary file renamed over
// it), so a patch that fails leaves every file as it was. Paths are confined to the workspace
// with links resolved, and the writes go through directory descriptors opened without
// following links along the resolved path, so nothing can be swapped in between the check and
// the write. Files with CRLF line ends keep them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "velmiros/base/thread_random.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/process/patch.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The patched file inside the canonical root, or the error text. The root itself is no file.
PathOutcome patch_target(std::string_view path, const fs::path& canonical_root) {
  auto resolved = resolve_path_within_root(path, canonical_root);
  if (resolved && *resolved == canonical_root) {
    return std::unexpected(ToolPathError::of(ToolPathErrorKind::Unresolvable,
                                             "Failed to resolve path: is the workspace root"));
  }
  return resolved;
}

class DirFd {
 public:
  explicit DirFd(int fd = -1) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the parent directory of `target` (inside `root`) component by component, refusing
// links; `create` makes missing directories.
std::expected<DirFd, int> open_parent(const fs::path& root, const fs::path& target, bool create) {
  DirFd dir(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  fs::path relative = target.parent_path().lexically_relative(root);
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    int next = ::openat(dir.get(), part.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(errno);
      next = ::openat(dir.get(), part.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return std::unexpected(errno);
    dir = DirFd(next);
  }
  return dir;
}

// The file's bytes; nullopt when it does not exist.
std::expected<std::optional<std::string>, int> read_confined(const fs::path& root,
                                                             const fs::path& target) {
  auto dir = open_parent(root, target, false);
  if (!dir) {
    if (dir.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(dir.error());
  }
  int fd = ::openat(dir->get(), target.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(errno);
  }
  DirFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(bytes));
}

// Writes the content atomically, or removes the file when `content` is absent.
std::expected<void, int> commit_confined(const fs::path& root, const fs::path& target,
                                         const std::optional<std::string>& content) {
  auto dir = open_parent(root, target, content.has_value());
  if (!dir) return std::unexpected(dir.error());
  const std::string name = target.filename().string();
  if (!content) {
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
  }
  mode_t mode = 0666;
  struct stat info {};
  if (::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(info.st_mode)) {
    mode = info.st_mode & 07777;
  }
  std::string temporary = "." + name + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(base::thread_random()() % 1000000000) + ".tmp";
  int fd = ::openat(dir->get(), temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  auto fail = [&](int error) {
    ::close(fd);
    ::unlinkat(dir->get(), temporary.c_str(), 0);
    return std::unexpected(error);
  };
  if (info.st_mode != 0) ::fchmod(fd, mode);
  std::string_view rest = *content;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(written < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return fail(errno);
  ::close(fd);
  if (::renameat(dir->get(), temporary.c_str(), dir->get(), name.c_str()) != 0) {
    int error = errno;
    ::unlinkat(dir->get(), temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return {};
}

bool uses_crlf(std::string_view text) {
  auto newline = text.find('\n');
  return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r';
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The files as the patch leaves them, worked out before anything is written.
struct Plan {
  fs::path root;
  std::vector<fs::path> order;                             // first touch order
  std::map<fs::path, std::optional<std::string>> changes;  // nullopt: removed
  std::map<fs::path, std::optional<std::string>> originals;

  // The file as the operations so far left it; nullopt when absent.
  std::expected<std::optional<std::string>, int> current(const fs::path& path) {
    if (auto it = changes.find(path); it != changes.end()) return it->second;
    auto read = read_confined(root, path);
    if (!read) return std::unexpected(read.error());
    originals[path] = *read;
    return *read;
  }
  void set(const fs::path& path, std::optional<std::string> content) {
    if (!originals.contains(path)) {
      auto read = read_confined(root, path);
      originals[path] = read ? *read : std::optional<std::string>();
    }
    if (!changes.contains(path)) order.push_back(path);
    changes[path] = std::move(content);
  }
};

// The file's path relative to the root, as the replies show it.
std::string shown_path(const fs::path& root, const fs::path& path) {
  return text::to_valid_utf8(path.lexically_relative(root).string());
}

// Gives each file already written its original back, the last written first. The files whose
// restore failed, each with its error ("a.txt (No space left on device); ..."); empty when
// every file was restored.
std::string roll_back(Plan& plan, const std::vector<fs::path>& done) {
  std::string unrestored;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    auto restored = commit_confined(plan.root, *it, plan.originals[*it]);
    if (restored) continue;
    unrestored += (unrestored.empty() ? "" : "; ") + shown_path(plan.root, *it) + " (" +
                  errno_text(restored.error()) + ")";
  }
  return unrestored;
}

// An added file joins the plan.
void plan_add(Plan& plan, const AddFile& add, PatchTally& tally) {
  auto path = patch_target(add.path, plan.root);
  if (!path) {
    tally.errors.push_back(add.path + ": " + path.error().text());
    return;
  }
  plan.set(*path, add.content);
  ++tally.added;
}

// An updated file: its hunks placed on the text as the plan has it (CRLF kept), at its new
// path when it moves.
void plan_update(Plan& plan, const UpdateFile& update, PatchTally& tally) {
  auto path = patch_target(update.path, plan.root);
  if (!path) {
    tally.errors.push_back(update.path + ": " + path.error().text());
    return;
  }
  auto text = plan.current(*path);
  if (!text || !*text || !text::is_valid_utf8(**text)) {
    std::string why = !text    ? errno_text(text.error())
                      : !*text ? errno_text(ENOENT)
                               : std::string("stream did not contain valid UTF-8");
    tally.errors.push_back("read " + update.path + ": " + why);
    return;
  }
  auto patched = apply_patch_hunks(**text, update.hunks);
  if (!patched) {
    tally.errors.push_back("patch " + update.path + ": " + patched.error().text());
    return;
  }
  std::string result = uses_crlf(**text) ? to_crlf(*patched) : *patched;
  fs::path target = *path;
  if (update.move_to) {
    auto moved = patch_target(*update.move_to, plan.root);
    if (!moved) {
      tally.errors.push_back(*update.move_to + ": " + moved.error().text());
      return;
    }
    target = *moved;
    ++tally.moved;
  }
  plan.set(target, std::move(result));
  if (target != *path) plan.set(*path, std::nullopt);
  ++tally.updated;
}

// A deleted file must exist as the plan has it.
void plan_delete(Plan& plan, const DeleteFile& remove, PatchTally& tally) {
  auto path = patch_target(remove.path, plan.root);
  if (!path) {
    tally.errors.push_back(remove.path + ": " + path.error().text());
    return;
  }
  auto present = plan.current(*path);
  if (!present || !*present) {
    tally.errors.push_back("delete " + remove.path + ": " +
                           errno_text(!present ? present.error() : ENOENT));
    return;
  }
  plan.set(*path, std::nullopt);
  ++tally.deleted;
}

std::string joined_errors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) out += (out.empty() ? "" : "; ") + e;
  return out;
}

// Writes the plan's files in the order they were first touched; on a failed write the files
// already written get their originals back.
std::expected<void, std::string> commit_plan(Plan& plan) {
  std::vector<fs::path> done;
  for (const auto& path : plan.order) {
    const auto& content = plan.changes[path];
    const auto& original = plan.originals[path];
    if (!content && !original) continue;  // added and removed again within the patch
    auto committed = commit_confined(plan.root, path, content);
    if (!committed) {
      const std::string failed =
          "write " + shown_path(plan.root, path) + ": " + errno_text(committed.error());
      const std::string unrestored = roll_back(plan, done);
      if (unrestored.empty()) {
        return std::unexpected("Patch not applied (no file was changed): " + failed);
      }
      return std::unexpected("Patch partly applied: " + failed +
                             ". These files keep what the patch made of them, since restoring "
                             "them failed: " +
                             unrestored);
    }
    done.push_back(path);
  }
  return {};
}

}  // namespace

ToolResult apply_patch(const json& input, const ToolContext& context) {
  if (!input.is_object() || !input.contains("patch") || !input["patch"].is_string()) {
    return std::unexpected("Missing 'patch' parameter");
  }
  if (!context.workspace_root) return std::unexpected("apply_patch requires a workspace root");
  auto operations = parse_patch(input["patch"].get_ref<const std::string&>());
  if (!operations) return std::unexpected(operations.error().text());
  std::error_code error;
  fs::path root = fs::canonical(*context.workspace_root, error);
  if (error) {
    return std::unexpected("Failed to resolve sandbox root: " + error.message());
  }

  Plan plan{root, {}, {}, {}};
  PatchTally tally;
  for (const auto& operation : *operations) {
    if (const auto* add = std::get_if<AddFile>(&operation)) {
      plan_add(plan, *add, tally);
    } else if (const auto* update = std::get_if<UpdateFile>(&operation)) {
      plan_update(plan, *update, tally);
    } else if (const auto* remove = std::get_if<DeleteFile>(&operation)) {
      plan_delete(plan, *remove, tally);
    }
  }
  if (!tally.errors.empty()) {
    PatchTally failures;
    failures.errors = tally.errors;
    return std::unexpected(
        "Patch not applied (no file was changed): " + format_patch_summary(failures) +
        ". Errors: " + joined_errors(tally.errors));
  }
  if (auto committed = commit_plan(plan); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return format_patch_summary(tally);
}

}  // namespace velmiros::runtime::tools
