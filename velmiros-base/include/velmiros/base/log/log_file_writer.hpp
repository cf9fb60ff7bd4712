// The log file's writer: whole lines appended with one write each, and the file moved aside
// when full.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velmiros::base {

// The name of copy `index` of the log file `path` (0: the file itself): "logs/daemon.log" ->
// "logs/daemon.3.log"; a name without an extension gets ".3" at its end.
std::string log_copy_name(const std::string& path, std::size_t index);

// Appends lines to `path`. A line that would take the file past `max_bytes` first moves the
// file to `<stem>.1<ext>` (an older `<stem>.1<ext>` to `<stem>.2<ext>` and so on, keeping at
// most `keep` copies) and starts an empty one, unless the file is still empty. Safe to use from
// several threads; every line reaches the file before `write` returns.
class RotatingLogFile {
 public:
  RotatingLogFile(std::filesystem::path path, std::size_t max_bytes, std::size_t keep);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // False when the file could not be opened (then `write` does nothing).
  bool is_open() const { return fd_ >= 0; }
  // `line` ends with its line break.
  void write(std::string_view line);
  // Whole lines, each ending with its line break: the files end up as `write` of each line in
  // turn leaves them, with one write for all of them while they fit.
  void write_lines(std::string_view lines);

 private:
  bool open(bool truncate);
  bool rotate();

  // Lines that fit are written under the shared lock, several at once (the file is opened for
  // appending, so each write lands whole at its end); moving the file aside takes it alone.
  std::shared_mutex mutex_;
  std::string path_;
  std::size_t max_bytes_;
  std::size_t keep_;
  // The bytes written, as counted (the file's own size is read only when full).
  std::atomic<std::size_t> size_{0};
  int fd_ = -1;
};

}  // namespace velmiros::base
