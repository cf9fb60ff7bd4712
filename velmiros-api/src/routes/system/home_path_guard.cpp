// The home-directory routes' path cleaning, confinement, protected locations and edit globs.
#include "routes/system/home_path_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/home_protected.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

// Turns a client's relative path into a real file inside the home directory and decides which
// entries are protected and which are editable. A route cleans the text, has resolve_home_path
// find the canonical target, and can turn that target back into a relative name with
// home_relative, so that is_protected_home_path judges both the name asked for and the file it
// leads to. Edit globs are compiled before they are matched: compiling expands the braces and
// checks the character classes, and glob_match relies on both having been done. Nothing here keeps
// state between calls.
constexpr std::string_view kDaemonInfoFile = "daemon.json";
constexpr std::string_view kDataFolder = "data";

// Splits on both kinds of slash. flush cleans each piece, so an empty piece, `.` or `..` shrinks
// to nothing and is dropped: `Data\.\Keys.txt.` gives `data` and `keys.txt`. A `..` is not
// resolved here; refusing it is left to resolve_home_path.
std::vector<std::string> segments_of(std::string_view rel) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    // Trailing dots and spaces name the same file on some file systems: they are dropped.
    while (!current.empty() && (current.back() == '.' || current.back() == ' ')) current.pop_back();
    if (!current.empty()) out.push_back(text::to_ascii_lower(current));
    current.clear();
  };
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

std::string path_error_text(const base::PathError& error) {
  switch (error.kind) {
    case base::PathErrorKind::empty:
      return "Path is empty";
    case base::PathErrorKind::contains_nul:
      return "Path contains a NUL byte";
    case base::PathErrorKind::absolute:
      return "Absolute paths are not allowed: " + error.path;
    case base::PathErrorKind::outside_root:
      return "Path resolves outside the VelmirOS home directory: " + error.path;
    case base::PathErrorKind::bad_root:
      return "The VelmirOS home directory cannot be resolved";
    case base::PathErrorKind::dangling_link:
      return "Path goes through a symbolic link whose target does not exist: " + error.path;
    case base::PathErrorKind::open_failed:
      return "Path cannot be opened: " + error.path;
  }
  return "Invalid path";
}

// One glob against the whole text; `**/` may also match nothing.
bool glob_match(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.starts_with("**/")) {
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if ((i == 0 || s[i - 1] == '/') && glob_match(p.substr(3), s.substr(i))) return true;
      }
      return false;
    }
    if (p.front() == '*') {
      while (!p.empty() && p.front() == '*') p.remove_prefix(1);
      // The bound is inclusive so that the star can take the whole remaining text; a trailing `*`
      // then matches with an empty rest.
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (glob_match(p, s.substr(i))) return true;
      }
      return false;
    }
    if (s.empty()) return false;
    if (p.front() == '?') {
      p.remove_prefix(1);
      s.remove_prefix(1);
      continue;
    }
    if (p.front() == '[') {
      // The search starts at offset 2, so a `]` directly after the `[` is a member of the class. A
      // missing `]` needs no check for compiled patterns, because expand_braces has refused it by
      // the same rule.
      auto close = p.find(']', 2);
      std::string_view set = p.substr(1, close - 1);
      bool negate = !set.empty() && (set.front() == '!' || set.front() == '^');
      if (negate) set.remove_prefix(1);
      bool hit = false;
      for (std::size_t i = 0; i < set.size(); ++i) {
        // A dash makes a range only with a character on both sides: `[a-c]` accepts `b`, while in
        // `[a-]` the dash is an ordinary member.
        if (i + 2 < set.size() && set[i + 1] == '-') {
          hit = hit || (s.front() >= set[i] && s.front() <= set[i + 2]);
          i += 2;
        } else {
          hit = hit || s.front() == set[i];
        }
      }
      if (hit == negate) return false;
      p.remove_prefix(close + 1);
      s.remove_prefix(1);
      continue;
    }
    if (p.front() != s.front()) return false;
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

// Every alternative of the braces, or the reason the pattern is malformed.
std::optional<std::string> expand_braces(const std::string& pattern,
                                         std::vector<std::string>& out) {
  // Expands the first outermost group and recurses on each rebuilt pattern, which leaves later and
  // nested groups to the deeper calls. `n/{a,b}.{md,txt}` first becomes `n/a.{md,txt}` and
  // `n/b.{md,txt}`, then four patterns without braces.
  int depth = 0;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '[') {
      auto close = pattern.find(']', i + 2);
      if (close == std::string::npos) return "unclosed character class";
      i = close;
    } else if (c == '{') {
      if (depth++ == 0) open = i;
    } else if (c == '}') {
      if (depth == 0) return "unopened alternate group";
      if (--depth == 0) {
        std::vector<std::string> choices;
        std::string current;
        int inner = 0;
        for (std::size_t j = open + 1; j < i; ++j) {
          char d = pattern[j];
          // Only a comma outside nested braces parts two choices: `{a,{b,c}}` has the choices `a`
          // and `{b,c}`.
          if (d == ',' && inner == 0) {
            choices.push_back(current);
            current.clear();
            continue;
          }
          inner += d == '{' ? 1 : d == '}' ? -1 : 0;
          current += d;
        }
        choices.push_back(current);
        for (const auto& choice : choices) {
          auto failed =
              expand_braces(pattern.substr(0, open) + choice + pattern.substr(i + 1), out);
          if (failed) return failed;
        }
        return std::nullopt;
      }
    }
  }
  if (depth != 0) return "unclosed alternate group";
  // Patterns are stored only here, after a full scan has found no group left, so the classes of
  // each stored pattern have been checked.
  out.push_back(pattern);
  return std::nullopt;
}

std::string glob_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string trim_leading_slashes(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  while (!t.empty() && (t.front() == '/' || t.front() == '\\')) t.remove_prefix(1);
  return std::string(t);
}

ApiOpResult<fs::path> resolve_home_path(const fs::path& home, std::string_view rel) {
  std::string normal(rel);
  // Backslashes become slashes before the segment check, so `a\..\b` is seen to hold a `..`
  // segment.
  std::ranges::replace(normal, '\\', '/');
  std::string_view rest = normal;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    // substr accepts npos as a length, so the last segment is compared too. A name such as
    // `..notes` is not a `..` segment and passes.
    if (rest.substr(0, slash) == "..") {
      return std::unexpected(
          ApiOpError::invalid_input(std::string(runtime::tools::kTraversalDenied)));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto confined = base::confine_path(home, normal.empty() ? "." : normal);
  if (!confined) {
    // The refusal is the confinement helper's; its reason is told in the words of the path
    // resolver the file tools share, where that resolver refuses the path too.
    auto shared = runtime::tools::resolve_path_within_root(normal, home);
    auto text = shared ? path_error_text(confined.error()) : shared.error().message;
    if (confined.error().kind == base::PathErrorKind::bad_root) {
      return std::unexpected(ApiOpError::io(std::move(text)));
    }
    return std::unexpected(ApiOpError::invalid_input(std::move(text)));
  }
  return *confined;
}

std::string home_relative(const fs::path& home, const fs::path& resolved) {
  std::error_code ec;
  // `resolved` is canonical, so the home must be made canonical too. With a home reached through a
  // link, the written form would give `..` parts instead of a path below it.
  fs::path root = fs::weakly_canonical(home, ec);
  if (ec) root = home;
  std::string out;
  for (const auto& part : resolved.lexically_relative(root)) {
    // The home itself compares as `.` and so yields an empty string.
    if (part == ".") continue;
    if (!out.empty()) out += '/';
    out += part.string();
  }
  return out;
}

bool is_protected_home_path(std::string_view rel) {
  const auto segs = segments_of(rel);
  if (segs.empty()) return false;
  // The address file is no secret, but the dashboard never rewrites it.
  if (segs.size() == 1 && segs[0] == kDaemonInfoFile) return true;
  switch (types::classify_home_path(segs)) {
    case types::HomeEntryClass::Secret:
      return true;
    case types::HomeEntryClass::Data:
      // The data folder itself may be listed; what lies in it is the daemon's.
      return !(segs.size() == 1 && segs[0] == kDataFolder);
    case types::HomeEntryClass::AgentPrivate:
    case types::HomeEntryClass::Open:
      return false;
  }
  return false;
}

bool HomeEditAllowlist::matches(std::string_view rel) const {
  std::string path(rel);
  std::ranges::replace(path, '\\', '/');
  return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_match(p, path); });
}

HomeEditAllowlist compile_home_edit_allowlist(const std::vector<std::string>& globs) {
  HomeEditAllowlist out;
  for (const auto& raw : globs) {
    std::string pattern(text::trim_white_space(raw));
    if (pattern.empty()) continue;
    std::vector<std::string> expanded;
    if (auto failed = expand_braces(pattern, expanded)) {
      out.error = "Invalid glob " + glob_quoted(pattern) + ": " + *failed;
      // One malformed glob also discards the patterns compiled before it, so a partly valid list
      // permits nothing.
      out.patterns.clear();
      return out;
    }
    for (auto& p : expanded) out.patterns.push_back(std::move(p));
  }
  return out;
}

ApiOpResult<std::string> read_home_file(const std::filesystem::path& file) {
  auto failure = [](int error) {
    return std::unexpected(
        ApiOpError::io(std::error_code(error, std::system_category()).message()));
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may change it.
      const int error = errno;
      ::close(fd);
      return failure(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velmiros::api
