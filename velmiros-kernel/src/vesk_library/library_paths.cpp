// The program library's path confinement, the command-line program's location and the
// description of a program.
#include "velmiros/kernel/vesk_library/library_paths.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {

namespace {

namespace fs = std::filesystem;

// Confines program and working-directory paths to the library folder, finds the VESK command-line
// program and reads a program's description from its comments. Both path resolvers canonicalise
// the root and the candidate, compare them by component, and only then check what kind of file was
// found. The command-line lookup goes from explicit settings through a cache file to a search, and
// a hit in a virtual environment refreshes the cache for later calls.
constexpr std::string_view kCliCacheFile = ".velmiros-vesk-bin";
// Bounds the read, so a comment that starts beyond the first 2048 bytes is not found.
constexpr std::size_t kDescriptionReadBytes = 2048;
constexpr std::size_t kDescriptionChars = 200;

std::expected<fs::path, VeskLibraryError> canonical_root(const fs::path& home) {
  const auto root = home / kLibraryFolder;
  std::error_code ec;
  // Canonicalising needs the folder to exist and resolves its symlinks. The root must be in this
  // form, because lies_under compares spelling only.
  auto canonical = fs::canonical(root, ec);
  if (ec) {
    return std::unexpected(VeskLibraryError::of(
        VeskLibraryErrorKind::NotFound,
        fmt::format("vesk-library directory missing or inaccessible: {}", root.string())));
  }
  return canonical;
}

// The root's components are a leading run of the path's, compared as the canonical forms spell
// them: a sibling whose name only begins with the root's does not lie under it.
bool lies_under(const fs::path& path, const fs::path& root) {
  // The root itself counts as lying under the root, which lets it serve as a working directory; as
  // a program it is stopped by the regular-file check.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_existing_regular_file(const fs::path& path) {
  // With the error code overload, a missing or inaccessible path gives false and does not throw.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> env_value(std::string_view name) {
  return base::process_env().get(name);
}

// The CLI in the first virtual environment the installer's own lookup finds.
std::optional<fs::path> venv_vesk_cli(const fs::path& home, fs::path& venv) {
  const auto env = vesk_child_environment();
  const auto candidates = vesk_venv_candidates(env, desktop_app_data_from_env(env), home);
  if (candidates.empty()) return std::nullopt;
  // Only the first candidate is tried. The out parameter is set before the CLI is looked for, so
  // it is meaningful to the caller only when a path is returned.
  venv = candidates.front();
  auto cli = venv / "bin" / "vesk";
  // Tries the Windows layout of a virtual environment when the "bin" one is absent.
  if (!fs::exists(cli)) cli = venv / "Scripts" / "vesk.exe";
  if (!is_existing_regular_file(cli)) return std::nullopt;
  return cli;
}

}  // namespace

std::expected<std::filesystem::path, VeskLibraryError> resolve_library_program(
    const std::filesystem::path& home, std::string_view program_path) {
  auto root = canonical_root(home);
  if (!root) return std::unexpected(std::move(root.error()));
  const fs::path given{std::string(program_path)};
  // An absolute path is accepted as input, but it must pass the same confinement check as a
  // relative one.
  const auto candidate = given.is_absolute() ? given : *root / given;
  std::error_code ec;
  // Resolves ".." and symlinks before the check, so a link inside the library that points
  // elsewhere is judged by its target.
  const auto canonical = fs::canonical(candidate, ec);
  if (ec) {
    return std::unexpected(VeskLibraryError::of(
        VeskLibraryErrorKind::NotFound,
        fmt::format("VESK program not found ({}): {}", ec.message(), candidate.string())));
  }
  // With the library at /h/lib, an existing "demo/../../x" has become /h/x by now and is refused.
  if (!lies_under(canonical, *root)) {
    return std::unexpected(
        VeskLibraryError::of(VeskLibraryErrorKind::Refused, std::string(kProgramEscapesLibrary)));
  }
  if (!is_existing_regular_file(canonical)) {
    return std::unexpected(VeskLibraryError::of(VeskLibraryErrorKind::NotFound,
                                                fmt::format("not a file: {}", canonical.string())));
  }
  return canonical;
}

std::expected<std::filesystem::path, VeskLibraryError> resolve_library_cwd(
    const std::filesystem::path& home, const std::optional<std::string>& cwd) {
  auto root = canonical_root(home);
  if (!root) return std::unexpected(std::move(root.error()));
  // No cwd means the library root, already canonical.
  if (!cwd) return *root;
  const fs::path given{*cwd};
  const auto candidate = given.is_absolute() ? given : *root / given;
  std::error_code ec;
  const auto canonical = fs::canonical(candidate, ec);
  if (ec) {
    return std::unexpected(VeskLibraryError::of(
        VeskLibraryErrorKind::NotFound,
        fmt::format("cwd invalid ({}): {}", ec.message(), candidate.string())));
  }
  // Checked before the directory test, so an existing path outside the library is reported as
  // Refused whatever kind of file it is.
  if (!lies_under(canonical, *root)) {
    return std::unexpected(
        VeskLibraryError::of(VeskLibraryErrorKind::Refused, std::string(kCwdEscapesLibrary)));
  }
  if (!fs::is_directory(canonical, ec)) {
    return std::unexpected(
        VeskLibraryError::of(VeskLibraryErrorKind::NotFound,
                             fmt::format("cwd is not a directory: {}", canonical.string())));
  }
  return canonical;
}

std::string locate_vesk_cli(const std::filesystem::path& home,
                            const std::optional<std::string>& explicit_program) {
  // The first two sources are returned as given, without checking that the file exists; an empty
  // value counts as not set.
  if (auto set = env_value("VELMIROS_VESK_BIN"); set && !set->empty()) return *set;
  if (explicit_program && !explicit_program->empty()) return *explicit_program;
  if (auto cached = base::read_whole_file(home / kCliCacheFile);
      cached && text::is_valid_utf8(*cached)) {
    std::string_view first = *cached;
    // Takes the first line, or the whole text when there is no newline, since substr accepts npos.
    // A "\r" left by a Windows line ending is removed next.
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    const auto path = text::trim_white_space(first);
    // A cached path whose file has gone is ignored, and the search below goes on.
    if (!path.empty() && is_existing_regular_file(fs::path(std::string(path))))
      return std::string(path);
  }
  if (const auto bundled = home / "bin" / "vesk.exe"; is_existing_regular_file(bundled)) {
    return bundled.string();
  }
  fs::path venv;
  if (auto cli = venv_vesk_cli(home, venv)) {
    // Kept, in its resolved form, for the next lookup; a cache that cannot be written only
    // means the next lookup searches again.
    cache_vesk_bin_path(venv, home);
    return strip_verbatim_prefix(*cli);
  }
  // The last resort is a bare name, which leaves finding the program to whatever starts it.
  return "vesk";
}

std::string strip_verbatim_prefix(const std::filesystem::path& path) {
  const auto text = path.string();
  // Must be tested before the shorter prefix, which also matches these paths. The 8 characters are
  // replaced by two backslashes: \\?\UNC\srv\share becomes \\srv\share, where the other rule would
  // leave UNC\srv\share.
  if (text.starts_with(R"(\\?\UNC\)")) return R"(\\)" + text.substr(8);
  // Drops 4 characters: \\?\C:\a becomes C:\a.
  if (text.starts_with(R"(\\?\)")) return text.substr(4);
  return text;
}

std::optional<std::string> read_program_description(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kDescriptionReadBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail flags but not bad, so it is not treated
  // as an error; gcount then gives the real length.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // Text that is not UTF-8 is emptied, so the loop does not run and there is no description.
  if (!text::is_valid_utf8(bytes)) bytes.clear();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    // The last line has no newline, and npos + 1 would wrap to 0 and repeat the same text forever,
    // so that case ends the loop with an empty view.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    // Other lines are passed over, so the comment need not be the first line of the program.
    if (!line.starts_with('#')) continue;
    const auto comment = text::trim_white_space(line.substr(1));
    // A "#" with nothing after it is skipped in favour of a later comment. "#  Sorts mail" gives
    // "Sorts mail".
    if (!comment.empty()) return std::string(text::utf8_prefix(comment, kDescriptionChars));
  }
  return std::nullopt;
}

}  // namespace velmiros::kernel
