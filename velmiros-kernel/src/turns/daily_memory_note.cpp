// Daily memory notes. The file is written in append mode, so notes of turns that end together
// land one after the other.
#include "velmiros/kernel/turns/daily_memory_note.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include "velmiros/kernel/agents/agent_workspace.hpp"
#include "velmiros/kernel/agents/kept_file.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {

namespace fs = std::filesystem;

namespace {

std::tm utc_parts(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return parts;
}

// `value` in decimal with at least `width` digits, zeros in front (as fmt's "{:02}" gives two;
// the fields of a date are never negative).
void append_digits(std::string& out, int value, int width) {
  char digits[16];
  int count = 0;
  auto rest = static_cast<unsigned>(value < 0 ? 0 : value);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  for (int pad = count; pad < width; ++pad) out += '0';
  while (count > 0) out += digits[--count];
}

}  // namespace

void append_daily_memory_note(const fs::path& workspace, std::string_view text) {
  append_daily_memory_note(workspace, text, std::chrono::system_clock::now());
}

void append_daily_memory_note(const fs::path& workspace, std::string_view text,
                              std::chrono::system_clock::time_point now) {
  std::string_view note = text::trim_white_space(text);
  if (note.empty()) return;

  std::tm day = utc_parts(now);
  std::string file = workspace_path(workspace.native(), "memory");
  file += '/';
  append_digits(file, day.tm_year + 1900, 4);
  file += '-';
  append_digits(file, day.tm_mon + 1, 2);
  file += '-';
  append_digits(file, day.tm_mday, 2);
  file += ".md";
  // O_APPEND: each write lands at the file's end, whoever else is appending. A full file is
  // told by the size found when it is opened (one look up the path instead of two); opening it
  // creates nothing, as it is there, and writing nothing leaves it as it was. The descriptor is
  // kept for the day's next note (see kept_file.hpp).
  const auto opened = open_kept(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (!opened.file) return;
  const int fd = opened.file->fd();
  if (opened.info && S_ISREG(opened.info->st_mode) &&
      static_cast<std::uintmax_t>(opened.info->st_size) > kDailyFileMaxBytes) {
    return;
  }

  if (note.size() > kDailyNoteMaxBytes) {
    note = note.substr(0, text::floor_char_boundary(note, kDailyNoteMaxBytes));
  }
  std::string entry;
  entry.reserve(note.size() + 16);
  entry += "\n## ";
  append_digits(entry, day.tm_hour, 2);
  entry += ':';
  append_digits(entry, day.tm_min, 2);
  entry += ':';
  append_digits(entry, day.tm_sec, 2);
  entry += '\n';
  entry.append(note);
  entry += "\n\n";
  std::size_t written = 0;
  while (written < entry.size()) {
    ssize_t n = ::write(fd, entry.data() + written, entry.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace velmiros::kernel
