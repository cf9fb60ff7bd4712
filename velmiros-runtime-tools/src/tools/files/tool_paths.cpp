// Path resolution of the file tools. Canonical forms are compared component by component
// (base::is_within), so that a root /ws never contains /ws2.
#include "velmiros/runtime/tools/files/tool_paths.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/home_protected.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;

namespace {

// Turns the path text given to a file tool into a canonical path under an allowed root, or into an
// error with a kind and a message. The two validate functions run the steps in order: refuse `..`,
// require a workspace, resolve, then check the resolved path against the protected parts of the
// home directory. Plain validation accepts the workspace alone, while the read form also accepts
// the library and the home directory. Both end in canonical_in_root, which follows symlinks before
// it compares, so the later home check sees the real location.
constexpr std::string_view kLibraryPrefix = "vesk-library";

// Looks at the entry itself and not at a link's target, so a dangling symlink counts as existing.
// canonical_in_root then fails on it instead of taking the link's name for a new file inside the
// root.
bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Without a trailing separator, which would leave an empty last component.
fs::path without_trailing_separator(fs::path path) {
  // `/ws/a/` has an empty filename and becomes `/ws/a`. The comparison with the parent stops the
  // loop at `/`, which is its own parent.
  while (!path.has_filename() && path.has_parent_path() && path.parent_path() != path) {
    path = path.parent_path();
  }
  return path;
}

std::string outside_workspace_message(std::string_view path) {
  return fmt::format(
      "Access denied: path '{}' resolves outside workspace. To write to a file outside your "
      "workspace, use `shell_exec` instead (e.g. a Python one-liner or heredoc: `python3 -c "
      "\"open('/absolute/path', 'w').write(...)\"` or `shell_exec` with `command='bash'` and a "
      "heredoc in `stdin`). To read synced VESK programs, use paths starting with "
      "`vesk-library/` (e.g. `vesk-library/examples/...`) or an absolute path under that "
      "directory.",
      text::to_valid_utf8(path));
}

ToolPathError no_workspace(std::string_view tool_name) {
  return ToolPathError::of(ToolPathErrorKind::NoWorkspace,
                           fmt::format("{} requires a workspace root", tool_name));
}

ToolPathError traversal_denied() {
  return ToolPathError::of(ToolPathErrorKind::Traversal, std::string(kTraversalDenied));
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// The candidate need not exist, since a write may create it. `..` must have been refused earlier:
// components that do not exist are put back as text and are not normalised.
PathOutcome canonical_in_root(const fs::path& candidate, const fs::path& root) {
  using Kind = ToolPathErrorKind;
  auto failed = [](Kind kind, std::string message) {
    return std::unexpected(ToolPathError::of(kind, std::move(message)));
  };
  std::error_code error;
  // The root is made canonical too, because a root reached through a symlink would otherwise never
  // match the resolved candidate.
  fs::path canonical_root = fs::canonical(root, error);
  if (error)
    return failed(Kind::RootUnavailable, "Failed to resolve sandbox root: " + error.message());

  fs::path resolved;
  fs::path walk = without_trailing_separator(candidate);
  if (exists_no_follow(walk)) {
    resolved = fs::canonical(walk, error);
    if (error) return failed(Kind::Unresolvable, "Failed to resolve path: " + error.message());
  } else {
    std::vector<fs::path> taken_off;
    // Climbs to the nearest existing ancestor, keeping the names it passes. For `/ws/new/f.txt`
    // with only `/ws` present, taken_off becomes `f.txt`, `new` and walk ends at `/ws`.
    while (!exists_no_follow(walk)) {
      // Without this stop the walk would not end for a path that has no parent left, such as a
      // lone relative name.
      if (!walk.has_filename() || !walk.has_parent_path() || walk.parent_path() == walk) {
        return failed(Kind::Unresolvable, "Invalid path: cannot walk up to an existing ancestor");
      }
      taken_off.push_back(walk.filename());
      walk = walk.parent_path();
    }
    resolved = fs::canonical(walk, error);
    if (error) {
      return failed(Kind::Unresolvable, "Failed to resolve parent directory: " + error.message());
    }
    // The names were collected from last to first, so they go back in reverse: `/ws`, then `new`,
    // then `f.txt`.
    for (auto part = taken_off.rbegin(); part != taken_off.rend(); ++part) resolved /= *part;
  }

  // The check runs on the canonical form, so a link inside the root that points elsewhere is
  // refused here.
  if (!base::is_within(canonical_root, resolved)) {
    return failed(Kind::EscapesRoot,
                  fmt::format("Access denied: path '{}' escapes allowed root '{}'",
                              path_text(candidate), path_text(root)));
  }
  return resolved;
}

// Expects context.workspace_root to be set and `..` to be refused already; validate_tool_read_path
// does both. Home paths accepted here still have to pass that function's protected path check.
PathOutcome resolve_tool_read_path(std::string_view raw, const ToolContext& context) {
  std::string trimmed(text::trim_white_space(raw));
  const auto& library = context.library_dir;

  // The prefix must be a whole component: `vesk-library` and `vesk-library/x` match,
  // `vesk-library2/x` does not and is resolved like any other path.
  bool library_form = trimmed == kLibraryPrefix || (trimmed.size() > kLibraryPrefix.size() &&
                                                    trimmed.starts_with(kLibraryPrefix) &&
                                                    trimmed[kLibraryPrefix.size()] == '/');
  if (library && library_form) {
    // Leading slashes have to go, because joining an absolute path with `/` replaces the left
    // side. `vesk-library//etc/x` thus gives `etc/x` under the library and not `/etc/x`.
    std::string_view rest = std::string_view(trimmed).substr(kLibraryPrefix.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (has_parent_component(rest)) {
      return std::unexpected(
          ToolPathError::of(ToolPathErrorKind::Traversal,
                            "Path traversal denied: '..' not allowed in vesk-library paths"));
    }
    auto resolved = canonical_in_root(*library / fs::path(rest), *library);
    if (!resolved && resolved.error().kind == ToolPathErrorKind::RootUnavailable) {
      return std::unexpected(ToolPathError::of(
          ToolPathErrorKind::RootUnavailable,
          fmt::format("VESK library directory not available: {}. Sync or bootstrap the library "
                      "(see VelmirOS VESK docs).",
                      path_text(*library))));
    }
    // A failure under the library is final; the same text is not tried again in the workspace.
    return resolved;
  }

  fs::path given(trimmed);
  if (given.is_absolute()) {
    std::error_code error;
    // An absolute path is tried in the library, then in the home directory, then in the workspace.
    // Errors of the first two tries are dropped, so a path that fits nowhere gets the workspace's
    // message.
    if (library && fs::exists(*library, error)) {
      if (auto inside = canonicalize_within_root(given, *library)) return inside;
    }
    if (context.home_dir && fs::exists(*context.home_dir, error)) {
      if (auto inside = canonicalize_within_root(given, *context.home_dir)) return inside;
    }
  }
  return resolve_path_within_root(trimmed, *context.workspace_root);
}

}  // namespace

// For messages and JSON output, which need valid UTF-8; file access keeps using the fs::path
// itself.
std::string path_text(const fs::path& path) {
  return text::to_valid_utf8(path.native());
}

bool has_parent_component(std::string_view path) {
  fs::path parsed{std::string(path)};
  // Compares whole components, so `a..b` passes while `a/../b` is refused even though it would
  // stay inside.
  return std::ranges::any_of(parsed, [](const fs::path& part) { return part == ".."; });
}

PathOutcome canonicalize_within_root(const fs::path& candidate, const fs::path& root) {
  return canonical_in_root(candidate, root);
}

PathOutcome resolve_path_within_root(std::string_view path, const fs::path& root) {
  if (has_parent_component(path)) return std::unexpected(traversal_denied());
  fs::path given{std::string(path)};
  fs::path candidate = given.is_absolute() ? given : root / given;
  auto resolved = canonical_in_root(candidate, root);
  // Only the escape message is replaced, by one that shows the path as the caller gave it and
  // names other ways. The remaining errors keep their own text.
  if (!resolved && resolved.error().kind == ToolPathErrorKind::EscapesRoot) {
    return std::unexpected(
        ToolPathError::of(ToolPathErrorKind::EscapesRoot, outside_workspace_message(path)));
  }
  return resolved;
}

PathOutcome validate_tool_path(std::string_view path, const ToolContext& context,
                               std::string_view tool_name) {
  if (has_parent_component(path)) return std::unexpected(traversal_denied());
  if (!context.workspace_root) return std::unexpected(no_workspace(tool_name));
  auto resolved = resolve_path_within_root(path, *context.workspace_root);
  if (!resolved) return resolved;
  // Checked after resolving, so a symlink in the workspace that leads to a protected entry is
  // judged by its target.
  if (auto refusal = protected_path_refusal(*resolved, context)) {
    return std::unexpected(ToolPathError::of(ToolPathErrorKind::Protected, std::move(*refusal)));
  }
  return resolved;
}

PathOutcome validate_tool_read_path(std::string_view path, const ToolContext& context,
                                    std::string_view tool_name) {
  if (has_parent_component(path)) return std::unexpected(traversal_denied());
  // A workspace is required even for a path that would resolve in the library or the home
  // directory.
  if (!context.workspace_root) return std::unexpected(no_workspace(tool_name));
  auto resolved = resolve_tool_read_path(path, context);
  if (!resolved) return resolved;
  if (auto refusal = protected_path_refusal(*resolved, context)) {
    return std::unexpected(ToolPathError::of(ToolPathErrorKind::Protected, std::move(*refusal)));
  }
  return resolved;
}

// Expects a canonical `resolved`, since it is compared with canonical forms of the home directory
// and workspace. Without a usable home directory nothing counts as protected.
bool is_protected_home_path(const fs::path& resolved, const std::optional<fs::path>& home_dir,
                            const std::optional<fs::path>& workspace_root) {
  if (!home_dir) return false;
  auto home = canonical_or_none(*home_dir);
  if (!home || !base::is_within(*home, resolved)) return false;

  // The agent's own workspace is its own, unless it was set up around the home directory.
  if (workspace_root) {
    if (auto workspace = canonical_or_none(*workspace_root)) {
      // With home `/h` and workspace `/h/ws`, `/h/ws/x` is exempt. With workspace `/h` or `/` the
      // home directory lies inside the workspace, so the exemption is off and the entry is
      // classified below.
      if (base::is_within(*workspace, resolved) && !base::is_within(*workspace, *home)) {
        return false;
      }
    }
  }

  fs::path relative = resolved.lexically_relative(*home);
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  // No parts are left when the path is the home directory itself, which is not protected.
  if (parts.empty()) return false;
  return types::classify_home_path(parts) != types::HomeEntryClass::Open;
}

std::optional<std::string> protected_path_refusal(const fs::path& resolved,
                                                  const ToolContext& context) {
  if (!is_protected_home_path(resolved, context.home_dir, context.workspace_root)) {
    return std::nullopt;
  }
  return fmt::format(
      "Access denied: path '{}' holds the daemon's own configuration, secrets or databases, or "
      "another agent's data; file tools cannot reach it.",
      path_text(resolved));
}

}  // namespace velmiros::runtime::tools
