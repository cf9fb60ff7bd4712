// Reading a whole file into memory: read_whole_file for the small files the daemon wrote itself,
// read_bounded_file for files that someone else may have put there (an imported home, a skill
// folder, the home's hand-edited settings), which may be a named pipe, a link to a device or
// far larger than any such file should be.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>  // IWYU pragma: keep (callers of the former inline reader rely on it)
#include <optional>
#include <sstream>  // IWYU pragma: keep
#include <string>
#include <system_error>

namespace velmiros::base {

enum class FileReadErrorKind {
  open_failed,     // the system refused the open; see `code` (no_such_file_or_directory, ...)
  not_regular,     // a folder, a named pipe, a device or a socket
  too_large,       // holds more than the stated limit
  outside_folder,  // a link (or "..") leads out of the folder the caller confined it to
  read_failed,     // the system refused a read; see `code`
};

struct FileReadError {
  FileReadErrorKind kind;
  std::string path;
  std::uint64_t limit = 0;  // for too_large
  std::error_code code{};   // for open_failed and read_failed

  // "/home/u/skills/x/SKILL.md is not a regular file",
  // "/home/u/cron_jobs.json is larger than 16777216 bytes"
  std::string text() const;
  bool missing() const {
    return kind == FileReadErrorKind::open_failed && code == std::errc::no_such_file_or_directory;
  }
};

// A settings file of the home that its owner (or anyone with the folder) may edit by hand: the
// daemon reads none larger.
inline constexpr std::uint64_t kMaxHomeFileBytes = 16ull << 20;

struct FileReadBound {
  std::uint64_t max_bytes;
  // When set, the file must lie inside this folder once its links are followed; the open is
  // done beneath it by the kernel, so a link swapped in meanwhile is refused as well.
  std::optional<std::filesystem::path> within;
};

// The bytes of a regular file of at most `bound.max_bytes`. The open never waits (a named pipe
// is refused, not waited on), and no more than the limit is ever read, whatever the file's size
// says (a file in /proc says 0, a sparse one says what it likes).
std::expected<std::string, FileReadError> read_bounded_file(const std::filesystem::path& path,
                                                            const FileReadBound& bound);

// The file's bytes, or nothing when it cannot be opened or read or is not a regular file.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace velmiros::base
