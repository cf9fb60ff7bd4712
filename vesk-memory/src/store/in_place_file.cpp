// A file written again over its old bytes, the ranges the new text repeats read back from it.
#include "store/in_place_file.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vesk::memory {

namespace {

// What is held back before a write: the file is written a block at a time.
constexpr std::size_t kBlock = 64 * 1024;

bool write_at(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const auto n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Exactly `size` bytes at `at`; false at an error or at the file's end before them.
bool read_at(int fd, char* out, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const auto n = ::pread(fd, out, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::optional<FileStamp> file_stamp(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size),
                   info.st_mtim.tv_sec,
                   info.st_mtim.tv_nsec,
                   info.st_ctim.tv_sec,
                   info.st_ctim.tv_nsec};
}

void InPlaceFile::put(std::string_view bytes) {
  if (failed_) return;
  pending_.append(bytes);
  if (pending_.size() >= kBlock) flush();
}

void InPlaceFile::put_old(std::uint64_t at, std::uint64_t size) {
  need_from(at);
  if (failed_) return;
  if (at == this->size()) {
    // The range is where it was: what is held back goes out before it, and the file under it
    // stays as it is.
    flush();
    written_ += size;
    return;
  }
  // Old bytes not held yet are read up to a block past the range, for the ranges after it.
  const bool held = at >= old_at_ && at + size <= old_at_ + (old_.size() - old_from_);
  if (!held && !hold_old(at + size + kBlock)) {
    fail();
    return;
  }
  pending_.append(old_, old_from_ + static_cast<std::size_t>(at - old_at_),
                  static_cast<std::size_t>(size));
  if (pending_.size() >= kBlock) flush();
}

bool InPlaceFile::hold_old(std::uint64_t to) {
  to = std::min(to, old_size_);
  // What lies below need_from goes.
  const std::uint64_t held = old_.size() - old_from_;
  if (need_from_ >= old_at_ + held) {
    old_.clear();
    old_from_ = 0;
    old_at_ = need_from_;
  } else if (need_from_ > old_at_) {
    old_from_ += static_cast<std::size_t>(need_from_ - old_at_);
    old_at_ = need_from_;
  }
  const std::uint64_t end = old_at_ + (old_.size() - old_from_);
  if (end >= to) return true;
  // The bytes from `end` on are still in the file: only bytes below need_from or bytes already
  // held were written over.
  if (end < written_) return false;
  if (old_from_ > old_.size() / 2) {
    old_.erase(0, old_from_);
    old_from_ = 0;
  }
  const std::size_t before = old_.size();
  old_.resize(before + static_cast<std::size_t>(to - end));
  if (!read_at(fd_, old_.data() + before, static_cast<std::size_t>(to - end), end)) return false;
  return true;
}

void InPlaceFile::flush() {
  if (failed_ || pending_.empty()) return;
  const std::uint64_t end = written_ + pending_.size();
  if (need_from_ < end && !hold_old(end)) {
    fail();
    return;
  }
  if (!write_at(fd_, pending_, written_)) {
    fail();
    return;
  }
  written_ = end;
  pending_.clear();
}

bool InPlaceFile::finish() {
  flush();
  if (failed_) return false;
  return old_size_ <= written_ || ::ftruncate(fd_, static_cast<off_t>(written_)) == 0;
}

}  // namespace vesk::memory
