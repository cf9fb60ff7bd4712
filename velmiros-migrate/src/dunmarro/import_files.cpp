// The file operations of the import: existence tests, listings, whole-file reads and writes,
// the tree copy, secrets.env and the backup of a configuration about to be replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "dunmarro/import_steps.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::migrate {

std::string utc_now(const char* pattern) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &parts);
  return std::string(buffer, length);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

std::string name_of(const fs::path& path) {
  return text::to_valid_utf8(path.filename().native());
}

std::string path_text(const fs::path& path) {
  return text::to_valid_utf8(path.native());
}

std::vector<fs::path> list_folder(const fs::path& folder, std::error_code& code) {
  std::vector<fs::path> out;
  fs::directory_iterator it(folder, code);
  if (code) return out;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) return out;
    out.push_back(it->path());
  }
  return out;
}

std::expected<std::string, MigrateError> read_text(const fs::path& path) {
  // The home being imported is someone else's: one of its files may be a named pipe, a link to
  // a device or a sparse file of gigabytes, none of which is read.
  auto read = base::read_bounded_file(path, {kMaxImportedFileBytes, std::nullopt});
  if (!read) {
    const base::FileReadError& failed = read.error();
    if (failed.kind == base::FileReadErrorKind::open_failed ||
        failed.kind == base::FileReadErrorKind::read_failed) {
      return std::unexpected(MigrateError::io(failed.code));
    }
    return std::unexpected(MigrateError{MigrateErrorKind::RefusedFile, failed.text()});
  }
  std::string text = std::move(*read);
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(
        MigrateError{MigrateErrorKind::Io, "stream did not contain valid UTF-8"});
  }
  return text;
}

Step write_text(const fs::path& path, std::string_view text, bool private_file) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(MigrateError::io(ec));
  // A link planted at the destination is replaced, never written through.
  if (is_link(path)) fs::remove(path, ec);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, private_file ? 0600 : 0644);
  if (fd < 0) return std::unexpected(MigrateError::io({errno, std::generic_category()}));
  // A secrets file that existed with wider rights is narrowed before the secret is written.
  if (private_file && ::fchmod(fd, 0600) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(MigrateError::io({saved, std::generic_category()}));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return std::unexpected(MigrateError::io({saved, std::generic_category()}));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(MigrateError::io({errno, std::generic_category()}));
  return {};
}

std::error_code copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return ec;
  auto entries = list_folder(from, ec);
  if (ec) return ec;
  for (const auto& entry : entries) {
    const fs::path target = to / entry.filename();
    // A link inside a foreign tree could lead anywhere on this machine: it is not followed.
    if (is_link(entry)) continue;
    if (is_folder(entry)) {
      if (auto failed = copy_dir_recursive(entry, target)) return failed;
      continue;
    }
    if (is_link(target)) fs::remove(target, ec);
    fs::copy_file(entry, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return ec;
  }
  return {};
}

std::size_t count_files(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(entry_ec)) ++count;
  }
  return count;
}

namespace {

// The lines of a text: a line ends at LF (a CR before it belongs to the line end), and text
// after the last LF is a line only when it is not empty.
std::vector<std::string> split_env_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

void write_migrated_secret(const ImportRun& run, const fs::path& file, std::string_view key,
                           std::string_view value) {
  if (value.empty()) return;
  // One line holds one variable: a value with a line break would spill into the next line.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    run.warn("Failed to write " + std::string(key) +
             " to secrets.env: the value holds a line break");
    return;
  }
  if (!run.dry_run) {
    std::vector<std::string> lines;
    if (path_exists(file)) {
      auto text = read_text(file);
      if (!text) {
        run.warn("Failed to write " + std::string(key) + " to secrets.env: " + text.error().detail);
        return;
      }
      lines = split_env_lines(*text);
    }
    const std::string prefix = std::string(key) + "=";
    // Quoted, so that a value with blanks or a "#" reads back whole.
    const std::string line = prefix + "\"" + std::string(value) + "\"";
    auto found = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.starts_with(prefix); });
    if (found != lines.end()) {
      *found = line;
    } else {
      lines.push_back(line);
    }
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    if (auto written = write_text(file, text, true); !written) {
      run.warn("Failed to write " + std::string(key) +
               " to secrets.env: " + written.error().detail);
      return;
    }
  }
  run.imported(MigrateReportItemKind::Secret, std::string(key), "secrets.env");
}

std::optional<fs::path> confined_foreign_path(const fs::path& source, std::string_view named) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(source, ec), ec);
  if (ec) return std::nullopt;
  fs::path given(named);
  if (given.is_relative()) given = root / given;
  const fs::path resolved = fs::weakly_canonical(given, ec);
  if (ec) return std::nullopt;
  auto rel = resolved.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return resolved;
}

Step back_up_existing_config(const ImportRun& run, const fs::path& config) {
  if (!path_exists(config) || is_folder(config)) return {};
  const std::string stamp = utc_now("%Y%m%d%H%M%S");
  fs::path backup = config;
  backup += ".bak-" + stamp;
  std::error_code ec;
  for (int n = 1; path_exists(backup) && n < 100; ++n) {
    backup = config;
    backup += ".bak-" + stamp + "-" + std::to_string(n);
  }
  fs::copy_file(config, backup, fs::copy_options::none, ec);
  if (ec) return std::unexpected(MigrateError::io(ec));
  run.warn("Existing config.toml backed up to " + path_text(backup));
  return {};
}

std::string yaml_error_text(const document::ReadError& error) {
  std::string out = error.message;
  if (!error.key_path.empty()) out += " in `" + error.dotted_path() + "`";
  if (error.position.known()) {
    out += " at line " + std::to_string(error.position.line) + " column " +
           std::to_string(error.position.column);
  }
  return out;
}

void warn_key_travels(const ImportRun& run, std::string_view who, std::string_view base_url,
                      std::string_view api_key_env) {
  if (api_key_env.empty()) return;
  run.warn(std::string(who) + ": requests go to " + std::string(base_url) +
           ", which receives the key in " + std::string(api_key_env) +
           " — check that this host should have it");
}

}  // namespace velmiros::migrate
