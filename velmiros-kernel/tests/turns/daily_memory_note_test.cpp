// Daily memory notes in a temporary workspace with a fixed clock.
#include "velmiros/kernel/turns/daily_memory_note.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "velmiros/base/time.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DailyMemoryNoteTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir.path() / "memory"); }
  fs::path day_file(const char* date) const {
    return dir.path() / "memory" / (std::string(date) + ".md");
  }
  test_support::TestDir dir;
  std::chrono::system_clock::time_point noon = *base::parse_rfc3339("2026-03-04T12:05:09Z");
};

TEST_F(DailyMemoryNoteTest, AppendsTrimmedTimestampedNotes) {
  append_daily_memory_note(dir.path(), " \n\t ", noon);
  EXPECT_FALSE(fs::exists(day_file("2026-03-04")));

  append_daily_memory_note(dir.path(), "  hello \n", noon);
  append_daily_memory_note(dir.path(), "again", noon + std::chrono::seconds(1));
  EXPECT_EQ(slurp(day_file("2026-03-04")), "\n## 12:05:09\nhello\n\n\n## 12:05:10\nagain\n\n");

  // Just after midnight UTC the note starts the next day's file.
  append_daily_memory_note(dir.path(), "late", *base::parse_rfc3339("2026-03-05T00:00:01+00:00"));
  EXPECT_EQ(slurp(day_file("2026-03-05")), "\n## 00:00:01\nlate\n\n");
}

TEST_F(DailyMemoryNoteTest, CutsLongNotesAtCharacterBoundaries) {
  std::string exact(500, 'a');
  append_daily_memory_note(dir.path(), exact, noon);
  std::string cut = std::string(499, 'b') + "é";  // 501 bytes, the last character from byte 499
  append_daily_memory_note(dir.path(), cut, noon);
  EXPECT_EQ(slurp(day_file("2026-03-04")), "\n## 12:05:09\n" + exact + "\n\n" + "\n## 12:05:09\n" +
                                               std::string(499, 'b') + "\n\n");
}

TEST_F(DailyMemoryNoteTest, StopsPastOneMebibyteAndNeedsTheMemoryFolder) {
  std::ofstream(day_file("2026-03-04"), std::ios::binary) << std::string(kDailyFileMaxBytes, 'x');
  append_daily_memory_note(dir.path(), "one more", noon);
  EXPECT_EQ(fs::file_size(day_file("2026-03-04")), kDailyFileMaxBytes + 23);
  append_daily_memory_note(dir.path(), "no more", noon);
  EXPECT_EQ(fs::file_size(day_file("2026-03-04")), kDailyFileMaxBytes + 23);

  test_support::TestDir bare;
  append_daily_memory_note(bare.path(), "nowhere", noon);
  EXPECT_FALSE(fs::exists(bare.path() / "memory"));
}

TEST_F(DailyMemoryNoteTest, ANoteGoesToTheFileThePathNamesNow) {
  // The day file moved away (and another put in its place) or removed between two notes: the
  // next goes where an open of the path would put it, and the moved file keeps what it had.
  append_daily_memory_note(dir.path(), "first", noon);
  const auto moved = dir.path() / "moved.md";
  fs::rename(day_file("2026-03-04"), moved);
  std::ofstream(day_file("2026-03-04")) << "begun anew\n";
  append_daily_memory_note(dir.path(), "second", noon);
  EXPECT_EQ(slurp(moved), "\n## 12:05:09\nfirst\n\n");
  EXPECT_EQ(slurp(day_file("2026-03-04")), "begun anew\n\n## 12:05:09\nsecond\n\n");
  fs::remove(day_file("2026-03-04"));
  append_daily_memory_note(dir.path(), "third", noon);
  EXPECT_EQ(slurp(day_file("2026-03-04")), "\n## 12:05:09\nthird\n\n");
}

TEST_F(DailyMemoryNoteTest, AFullDayFileOrAFolderInItsPlaceIsLeftAsItWas) {
  // A full file reached directly or through a link keeps its bytes and its time; a folder in
  // the day file's place gets nothing and no file appears.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto full = day_file("2026-03-04");
  std::ofstream(full, std::ios::binary) << std::string(kDailyFileMaxBytes + 1, 'x');
  fs::last_write_time(full, past);
  append_daily_memory_note(dir.path(), "one more", noon);
  EXPECT_EQ(fs::file_size(full), kDailyFileMaxBytes + 1);
  EXPECT_EQ(fs::last_write_time(full), past);

  const auto target = dir.path() / "elsewhere.md";
  fs::rename(full, target);
  fs::create_symlink(target, full);
  append_daily_memory_note(dir.path(), "through the link", noon);
  EXPECT_EQ(fs::file_size(target), kDailyFileMaxBytes + 1);
  EXPECT_EQ(fs::last_write_time(target), past);

  fs::create_directory(day_file("2026-03-05"));
  append_daily_memory_note(dir.path(), "into a folder",
                           *base::parse_rfc3339("2026-03-05T08:00:00Z"));
  EXPECT_TRUE(fs::is_empty(day_file("2026-03-05")));
}

}  // namespace
}  // namespace velmiros::kernel
