// Atomic file writes: the content replaced with no temporary left, the mode kept or asked for, a
// failure that keeps the target, and concurrent writers that never mix content.
#include "velmiros/base/files/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::base {
namespace {

// The tests write into a temporary directory and look at the result from outside, by reading the
// target back and counting the directory's entries. A count of one means that only the target is
// left. Failures are provoked at two different steps, creating the temporary and renaming it, and
// the last test reads the target continuously while two threads replace it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The iterator skips the dot entries but counts subdirectories and hidden files, so a leftover
// temporary shows under whatever name it has.
std::size_t count_entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
  test_support::TestDir dir;
  auto target = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
  // An unopenable file also reads as empty, so this count is what shows that the target still
  // exists.
  EXPECT_EQ(count_entries(dir.path()), 1u);
}

TEST(AtomicFile, KeepsTheModeOfTheFileItReplacesOrTheOneAskedFor) {
  test_support::TestDir dir;
  auto target = dir.path() / "secrets.env";
  ASSERT_TRUE(write_file_atomic(
      target, "A=1", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  // No mode is passed here, so the 0600 checked below must come from the file being replaced.
  ASSERT_TRUE(write_file_atomic(target, "A=2"));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureRemovesTheTemporaryAndKeepsTheTarget) {
  test_support::TestDir dir;
  auto missing = dir.path() / "no-such-dir" / "file.json";
  auto result = write_file_atomic(missing, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "create");
  EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory);

  // A directory in the target's place makes the rename fail after the temporary was written.
  auto occupied = dir.path() / "occupied";
  std::filesystem::create_directory(occupied);
  std::ofstream(occupied / "keep") << "kept";
  auto rename_result = write_file_atomic(occupied, "x");
  ASSERT_FALSE(rename_result);
  EXPECT_EQ(rename_result.error().operation, "rename");
  EXPECT_EQ(count_entries(dir.path()), 1u);
  EXPECT_EQ(read_file(occupied / "keep"), "kept");
}

TEST(AtomicFile, ConcurrentWritersNeverMixContent) {
  test_support::TestDir dir;
  auto target = dir.path() / "state.json";
  // The two contents differ in letter and length, so a mixture or a cut-off write equals neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(192 * 1024, 'b');
  // The target must exist before the reader starts, since a missing file reads as an empty string
  // and would count as a failure.
  ASSERT_TRUE(write_file_atomic(target, a));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 40; ++i) {
      if (!write_file_atomic(target, content)) failures++;
    }
  };
  std::thread reader([&] {
    while (!done) {
      std::string seen = read_file(target);
      if (seen != a && seen != b) failures++;
    }
  });
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  first.join();
  second.join();
  // Set only after both writers are joined, so the reader keeps checking through every
  // replacement.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count_entries(dir.path()), 1u);
}

}  // namespace
}  // namespace velmiros::base
