// Reading what an agent's workspace holds for the prompt, without leaving the workspace.
#include "velmiros/runtime/prompt/workspace_context.hpp"

#include "watched_stamps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSnippetBytes = 200;

const base::Logger& context_log() {
  static const base::Logger logger{std::string(kWorkspaceContextLogTarget)};
  return logger;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

ProjectType detect_project_type(const fs::path& workspace) {
  auto has = [&](const char* name) { return entry_exists(workspace / name); };
  if (has("Cargo.toml")) return ProjectType::Rust;
  if (has("package.json")) return ProjectType::Node;
  if (has("pyproject.toml") || has("setup.py") || has("requirements.txt")) {
    return ProjectType::Python;
  }
  if (has("go.mod")) return ProjectType::Go;
  if (has("pom.xml") || has("build.gradle")) return ProjectType::Java;
  if (dir_has_extension(workspace, "csproj") || dir_has_extension(workspace, "sln")) {
    return ProjectType::DotNet;
  }
  return ProjectType::Unknown;
}

// The text with every byte sequence that is no UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = text::utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\uFFFD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string workspace_display_name(const fs::path& workspace) {
  fs::path name = workspace.filename();
  if (name.empty()) name = workspace.parent_path().filename();  // a trailing separator
  if (name.empty() || name == "." || name == "..") return "workspace";
  return single_line(lossy_utf8(name.string()));
}

}  // namespace

std::string_view project_type_name(ProjectType type) {
  switch (type) {
    case ProjectType::Rust:
      return "Rust";
    case ProjectType::Node:
      return "Node.js";
    case ProjectType::Python:
      return "Python";
    case ProjectType::Go:
      return "Go";
    case ProjectType::Java:
      return "Java";
    case ProjectType::DotNet:
      return ".NET";
    case ProjectType::Unknown:
      break;
  }
  return "Unknown";
}

bool dir_has_extension(const fs::path& directory, std::string_view extension) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return false;
  const std::string wanted = "." + std::string(extension);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename().extension() == wanted) return true;
  }
  return false;
}

std::optional<ContextFile> read_context_file(const fs::path& workspace, std::string_view name) {
  // Links are followed only as far as they stay inside the workspace, and the file is opened
  // beneath it in the same step, so a link swapped in after the check is not followed; no wait
  // on a FIFO either.
  const std::string path = (workspace / name).string();
  auto opened = base::open_confined(workspace, name, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::nullopt;
  const int fd = opened->fd();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto oversized = [&](std::uint64_t size) {
    context_log().debug("Skipping oversized context file", {{"path", path}, {"size", size}});
    return std::nullopt;
  };
  if (static_cast<std::uint64_t>(info.st_size) > kContextFileMaxBytes) {
    return oversized(static_cast<std::uint64_t>(info.st_size));
  }
  // Read one byte more than allowed, so that a file that grew since fstat is caught too.
  std::string content(kContextFileMaxBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kContextFileMaxBytes) return oversized(filled);
  content.resize(filled);
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return ContextFile{
      std::move(content),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

void assign_path_in(std::string& out, const fs::path& directory, std::string_view name) {
  // As `/` joins them: a separator only after a last component that is a name. Made at its
  // size in one allocation (a copy of the folder's text would be grown again by the name).
  const std::string& folder = directory.native();
  const bool separator = !folder.empty() && folder.back() != '/';
  out.clear();
  out.reserve(folder.size() + (separator ? 1 : 0) + name.size());
  out += folder;
  if (separator) out += '/';
  out += name;
}

std::string path_in(const fs::path& directory, std::string_view name) {
  std::string text;
  assign_path_in(text, directory, name);
  return text;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::int64_t>(info.st_size),
                   ns(info.st_mtim),
                   ns(info.st_ctim),
                   static_cast<std::uint32_t>(info.st_mode)};
}

std::optional<FileStamp> file_identity_stamp(const fs::path& path) {
  catch_up_watched_stamps();
  return watched_file_identity(path.native());
}

StampMemo::Room& StampMemo::kept_room() {
  thread_local Room room;
  return room;
}

// Room for a turn's prompt, which looks at some twenty paths of under a hundred bytes: the room
// of the thread's last memo when it has it. A block of the paths' size is a large request for
// the allocator, which first merges every small block freed since its last one; made once a
// thread, not once a prompt.
StampMemo::StampMemo()
    : paths_(std::exchange(kept_room().paths, std::string())),
      taken_(std::exchange(kept_room().taken, std::vector<Taken>())) {
  constexpr std::size_t kLooks = 32;
  constexpr std::size_t kPathBytes = 4096;
  paths_.clear();
  taken_.clear();
  paths_.reserve(kPathBytes);
  taken_.reserve(kLooks);
  catch_up_watched_stamps();
}

StampMemo::~StampMemo() {
  Room& room = kept_room();
  if (paths_.capacity() > room.paths.capacity()) room.paths = std::move(paths_);
  if (taken_.capacity() > room.taken.capacity()) room.taken = std::move(taken_);
}

std::optional<FileStamp> StampMemo::of(const fs::path& path) {
  return of_native(path.native());
}

std::optional<FileStamp> StampMemo::of_native(const std::string& path) {
  const std::string_view paths(paths_);
  for (const auto& taken : taken_) {
    if (taken.size == path.size() && paths.substr(taken.at, taken.size) == path) {
      return taken.stamp;
    }
  }
  auto stamp = watched_file_stamp(path);
  taken_.push_back({paths_.size(), path.size(), stamp});
  paths_.append(path);
  return stamp;
}

bool stamp_settled(const std::optional<FileStamp>& stamp) {
  if (!stamp) return true;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  constexpr std::int64_t kSettle = 2'000'000'000;
  return stamp->modified_ns < now_ns - kSettle;
}

namespace {

// The directory (entries added or removed: project files, .git) and each context file.
using WorkspaceStamps = std::array<std::optional<FileStamp>, kContextFileNames.size() + 1>;
WorkspaceStamps workspace_stamps(const fs::path& workspace, StampMemo* memo) {
  auto stamp = [memo](const std::string& path) {
    return memo ? memo->of_native(path) : file_stamp(path);
  };
  WorkspaceStamps stamps;
  stamps[0] = stamp(workspace.native());
  // Each file's path is written over the last one's name, in the room of the last ones written
  // here.
  thread_local std::string path;
  assign_path_in(path, workspace, "");
  const std::size_t folder_size = path.size();
  for (std::size_t i = 0; i < kContextFileNames.size(); ++i) {
    path.resize(folder_size);
    path += kContextFileNames[i];
    stamps[i + 1] = stamp(path);
  }
  return stamps;
}

// Read on every turn's prompt; two workspaces per agent is plenty for a thousand agents.
StampedCache<WorkspaceContext>& loaded_workspaces() {
  static StampedCache<WorkspaceContext> cache(2048);
  return cache;
}

WorkspaceContext read_workspace_context(const fs::path& workspace) {
  WorkspaceContext context;
  context.path = workspace;
  context.project_type = detect_project_type(workspace);
  context.is_git_repo = entry_exists(workspace / ".git");
  context.has_marlquin_dir = entry_exists(workspace / ".marlquin");
  for (auto name : kContextFileNames) {
    if (auto file = read_context_file(workspace, name)) {
      context_log().debug("Loaded workspace context file", {{"file", name}});
      context.files.emplace(std::string(name), std::move(*file));
    }
  }
  return context;
}

}  // namespace

WorkspaceContext load_workspace_context(const fs::path& workspace, StampMemo* memo) {
  // Stamps are taken before reading: a change during the read shows as a changed stamp later.
  const auto stamps = workspace_stamps(workspace, memo);
  const std::string& key = workspace.native();
  if (auto kept = loaded_workspaces().find(key, stamps)) return std::move(*kept);
  WorkspaceContext context = read_workspace_context(workspace);
  loaded_workspaces().keep(key, stamps, context);
  return context;
}

std::optional<std::string> context_file(WorkspaceContext& context, std::string_view name,
                                        StampMemo* memo) {
  auto it = context.files.find(name);
  if (it != context.files.end()) {
    // Only a check that the file changed: what is returned was read confined, and a changed
    // file (a link that now leads elsewhere included) is read confined again.
    const auto path = path_in(context.path, name);
    if (auto stamp = memo ? memo->of_native(path) : file_stamp(path);
        stamp && stamp->modified_ns == it->second.modified_ns) {
      return it->second.content;
    }
  }
  auto file = read_context_file(context.path, name);
  if (!file) {
    if (it != context.files.end()) context.files.erase(it);
    return std::nullopt;
  }
  std::string content = file->content;
  context.files.insert_or_assign(std::string(name), std::move(*file));
  return content;
}

std::string workspace_context_section(WorkspaceContext& context, StampMemo* memo) {
  std::string section = "## Workspace Context\n- Project: " + workspace_display_name(context.path) +
                        " (" + std::string(project_type_name(context.project_type)) + ")";
  if (context.is_git_repo) section += "\n- Git repository: yes";
  // Load order, which every name held here comes from.
  for (auto name : kContextFileNames) {
    if (!context.files.contains(name)) continue;
    const auto text = context_file(context, name, memo);
    if (!text) continue;
    std::string snippet =
        escape_headings(text->substr(0, text::floor_char_boundary(*text, kSnippetBytes)));
    if (text->size() > kSnippetBytes) snippet += "...";
    section += "\n### " + std::string(name) + "\n" + snippet;
  }
  return section;
}

std::string kept_workspace_context_section(const fs::path& workspace, StampMemo* memo) {
  // The section is made from the context and files of these stamps alone: while they stand,
  // the section made last time is the one made now.
  static StampedCache<std::string> kept(2048);
  const auto stamps = workspace_stamps(workspace, memo);
  const std::string& key = workspace.native();
  if (auto section = kept.find(key, stamps)) return std::move(*section);
  auto context = load_workspace_context(workspace, memo);
  std::string section = workspace_context_section(context, memo);
  kept.keep(key, stamps, section);
  return section;
}

}  // namespace velmiros::runtime
