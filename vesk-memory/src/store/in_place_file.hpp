// A file written again over its old bytes, where the new text repeats ranges of the old one:
// the graph export writes each export into the file of the one before and takes the items it
// left as they were from there instead of making them again.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::memory {

// What tells one state of a file from another: the file itself, its size and its change times.
// A file whose stamp is still the one taken once it was written holds what was written.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the open file `fd`; none when it cannot be read.
std::optional<FileStamp> file_stamp(int fd);

// Writes a new text into the open file `fd` from its start, over its old text of `old_size`
// bytes, and cuts the file to the new text at the end. Ranges of the old text that the new one
// repeats are asked for by their places, each past the one before; the old text is read a block
// at a time from the first place that may still be asked for (need_from()), and what of it was
// read stays held while it may be asked for, so that a range is taken from the old bytes even
// where the new text was written over them since. A range asked for at its own place is left
// where it is, neither read nor written.
class InPlaceFile {
 public:
  // `first_asked`: the place of the first range that will be asked for (`old_size` for none).
  // The bytes held back and the old bytes held come from `buffers`.
  InPlaceFile(int fd, std::uint64_t old_size, std::uint64_t first_asked,
              std::pmr::memory_resource* buffers)
      : fd_(fd), old_size_(old_size), pending_(buffers), need_from_(first_asked), old_(buffers) {}
  InPlaceFile(const InPlaceFile&) = delete;
  InPlaceFile& operator=(const InPlaceFile&) = delete;

  // No old byte below `at` is asked for from now on.
  void need_from(std::uint64_t at) {
    if (at > need_from_) need_from_ = at;
  }
  void put(std::string_view bytes);
  // The old text's bytes [at, at + size) next, `at` no lower than need_from's and past the end
  // of every range asked for before.
  void put_old(std::uint64_t at, std::uint64_t size);
  // The new text's bytes so far.
  std::uint64_t size() const { return written_ + pending_.size(); }
  // Writes what is held back and cuts the file to the new text's length; false when a read or a
  // write failed (the file then holds any mix of the two texts).
  bool finish();

 private:
  // Makes `old_` hold the old text from need_from on up to `to` (or the old text's end).
  bool hold_old(std::uint64_t to);
  // Writes the new bytes held back, once the old bytes under them that may still be asked for
  // are held.
  void flush();
  void fail() {
    failed_ = true;
    pending_.clear();
  }

  int fd_;
  std::uint64_t old_size_;
  std::uint64_t written_ = 0;  // the new text's bytes written into the file
  std::pmr::string pending_;   // the new text's next bytes, not yet written
  std::uint64_t need_from_;
  // Old bytes read: [old_at_, old_at_ + size), from `old_from_` on in `old_`. Every old byte
  // written over from need_from on is among them.
  std::pmr::string old_;
  std::size_t old_from_ = 0;
  std::uint64_t old_at_ = 0;
  bool failed_ = false;
};

}  // namespace vesk::memory
