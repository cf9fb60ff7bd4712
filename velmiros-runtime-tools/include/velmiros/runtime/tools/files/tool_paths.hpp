// Where a path argument of a file tool may lead: inside the agent's workspace, inside the synced
// program library (through the `vesk-library/` prefix) and, for reads of absolute paths, inside
// the home directory, but never onto the daemon's own secrets, its databases or the folders of
// other agents. Every result is canonical, with symbolic links resolved.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmiros::runtime::tools {

struct ToolContext;

// Traversal: a ".." component. NoWorkspace: the call has no workspace root. RootUnavailable: the
// root itself (the workspace, the library) cannot be resolved. Unresolvable: the path or its
// existing ancestor cannot be resolved. EscapesRoot: the path leads outside its root. Protected:
// the path holds the daemon's secrets, its databases or another agent's data.
enum class ToolPathErrorKind {
  Traversal,
  NoWorkspace,
  RootUnavailable,
  Unresolvable,
  EscapesRoot,
  Protected
};

// Why a path argument cannot be used; the message is the text the tool answers.
struct ToolPathError {
  ToolPathErrorKind kind = ToolPathErrorKind::Unresolvable;
  std::string message;

  static ToolPathError of(ToolPathErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const ToolPathError&) const = default;
};

using PathOutcome = std::expected<std::filesystem::path, ToolPathError>;

inline constexpr std::string_view kTraversalDenied =
    "Path traversal denied: '..' components are forbidden";

// A path as text for agents: invalid UTF-8 sequences become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True when one of the path's components is "..".
bool has_parent_component(std::string_view path);

// The candidate's canonical form when it lies inside `root`; a part that does not exist yet
// is kept as written after its existing ancestor is resolved. A dangling symbolic link on the
// way is refused, since what it names could be created outside the root later.
PathOutcome canonicalize_within_root(const std::filesystem::path& candidate,
                                     const std::filesystem::path& root);

// `path` (relative to `root`, or absolute) confined to `root`; ".." is refused outright and an
// escape gets the message that points the model at other tools.
PathOutcome resolve_path_within_root(std::string_view path, const std::filesystem::path& root);

// The path that a writing tool uses. Without a workspace root the call is refused.
PathOutcome validate_tool_path(std::string_view path, const ToolContext& context,
                               std::string_view tool_name);

// The path that a reading tool uses: trimmed, with the `vesk-library/` prefix mapped onto the
// library, and absolute paths inside the library or the home directory accepted. Without a
// workspace root the call is refused.
PathOutcome validate_tool_read_path(std::string_view path, const ToolContext& context,
                                    std::string_view tool_name);

// The refusal for a resolved path that holds the daemon's secrets, its databases or another
// agent's data; nothing when the path may be used.
std::optional<std::string> protected_path_refusal(const std::filesystem::path& resolved,
                                                  const ToolContext& context);

// Whether a resolved path is one of the home's protected entries (types::classify_home_path:
// the files holding credentials, the databases, the data folder and the folders of single
// agents). The agent's own workspace is its own unless it holds the home itself.
bool is_protected_home_path(const std::filesystem::path& resolved,
                            const std::optional<std::filesystem::path>& home,
                            const std::optional<std::filesystem::path>& workspace);

}  // namespace velmiros::runtime::tools
