// The log file's writer: one write per line, the copies moved along when the file is full.
#include "velmiros/base/log/log_file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

namespace velmiros::base {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t size_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

bool exists(const std::string& name) {
  struct stat info {};
  return ::stat(name.c_str(), &info) == 0;
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::size_t max_bytes,
                                 std::size_t keep)
    : path_(path.string()), max_bytes_(max_bytes), keep_(keep) {
  if (open(false)) size_.store(size_of(fd_));
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string log_copy_name(const std::string& path, std::size_t index) {
  if (index == 0) return path;
  const auto dot = path.rfind('.');
  const auto slash = path.find_last_of('/');
  const bool has_extension = dot != std::string::npos && dot != 0 && dot != path.size() - 1 &&
                             (slash == std::string::npos || slash < dot - 1);
  if (!has_extension) return path + "." + std::to_string(index);
  return path.substr(0, dot) + "." + std::to_string(index) + path.substr(dot);
}

bool RotatingLogFile::open(bool truncate) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    if (truncate) {
      const int emptied = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (emptied < 0) continue;
      ::close(emptied);
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd_ >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Moves every copy one place along (the last one is dropped) and starts the file empty. False
// when a copy cannot be moved: the file is emptied all the same, so it does not grow on.
bool RotatingLogFile::rotate() {
  ::close(fd_);
  fd_ = -1;
  for (std::size_t index = keep_; index > 0; --index) {
    const std::string from = log_copy_name(path_, index - 1);
    if (!exists(from)) continue;
    const std::string to = log_copy_name(path_, index);
    std::remove(to.c_str());
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::remove(to.c_str());
      if (std::rename(from.c_str(), to.c_str()) != 0) {
        open(true);
        size_ = 0;
        return false;
      }
    }
  }
  open(true);
  return true;
}

void RotatingLogFile::write(std::string_view line) {
  {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) return;
    std::size_t before = size_.load();
    while (before + line.size() <= max_bytes_) {
      if (size_.compare_exchange_weak(before, before + line.size())) {
        write_all(fd_, line);
        return;
      }
    }
  }
  std::unique_lock lock(mutex_);
  if (fd_ < 0) return;
  std::size_t after = size_.load() + line.size();
  if (after > max_bytes_ && size_of(fd_) > 0) {
    // A line is dropped, not written, when the copies could not be moved.
    if (!rotate()) return;
    after = line.size();
    if (fd_ < 0) return;
  }
  write_all(fd_, line);
  size_ = after;
}

void RotatingLogFile::write_lines(std::string_view lines) {
  {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) return;
    std::size_t before = size_.load();
    while (before + lines.size() <= max_bytes_) {
      if (size_.compare_exchange_weak(before, before + lines.size())) {
        write_all(fd_, lines);
        return;
      }
    }
  }
  // One of them moves the file aside: each line goes as it would have gone alone.
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    write(lines.substr(0, length));
    lines.remove_prefix(length);
  }
}

}  // namespace velmiros::base
