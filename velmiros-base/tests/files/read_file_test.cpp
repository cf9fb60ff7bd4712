// Bounded reads of files someone else put there: the hostile files are refused with their
// error, in time, and a plain file within the limit (also one reached by a link that stays in
// its folder) reads whole.
#include "velmiros/base/files/read_file.hpp"

#include <gtest/gtest.h>

#include "velmiros/test_support/hostile_files.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::base {
namespace {

namespace fs = std::filesystem;
using test_support::HostileFile;

constexpr std::uint64_t kLimit = 1000;

TEST(ReadBoundedFile, RefusesEveryHostileFileWithItsKind) {
  test_support::TestDir dir;
  const fs::path folder = fs::canonical(dir.path()) / "home";
  const fs::path file = folder / "settings.json";
  for (const auto& hostile : test_support::kHostileFiles) {
    test_support::plant_hostile_file(file, hostile.kind, kLimit);
    FileReadErrorKind expected = FileReadErrorKind::too_large;
    if (hostile.kind == HostileFile::NamedPipe || hostile.kind == HostileFile::LinkToDevice) {
      expected = FileReadErrorKind::not_regular;
    }
    const bool link =
        hostile.kind == HostileFile::LinkOutside || hostile.kind == HostileFile::LinkToDevice;
    auto confined = read_bounded_file(file, {kLimit, folder});
    ASSERT_FALSE(confined) << hostile.name;
    EXPECT_EQ(confined.error().kind, link ? FileReadErrorKind::outside_folder : expected)
        << hostile.name;
    // Without a folder to stay in, the link out is read like any file; the rest still fail.
    auto free = read_bounded_file(file, {kLimit, std::nullopt});
    if (hostile.kind == HostileFile::LinkOutside) {
      EXPECT_EQ(free.value_or(""), "x") << hostile.name;
    } else {
      ASSERT_FALSE(free) << hostile.name;
      EXPECT_EQ(free.error().kind, expected) << hostile.name;
    }
    // The reader of the daemon's own files takes no limit but still refuses what is no file.
    if (expected == FileReadErrorKind::not_regular) {
      EXPECT_FALSE(read_whole_file(file)) << hostile.name;
    }
  }
  test_support::plant_hostile_file(file, HostileFile::NamedPipe, kLimit);
  EXPECT_EQ(read_bounded_file(file, {kLimit, std::nullopt}).error().text(),
            file.string() + " is not a regular file");
  test_support::plant_hostile_file(file, HostileFile::Oversized, kLimit);
  EXPECT_EQ(read_bounded_file(file, {kLimit, std::nullopt}).error().text(),
            file.string() + " is larger than 1000 bytes");
}

TEST(ReadBoundedFile, ReadsPlainFilesAndLinksThatStayInside) {
  test_support::TestDir dir;
  const fs::path folder = fs::canonical(dir.path());
  std::ofstream(folder / "a.txt", std::ios::binary) << std::string(kLimit, 'a');
  fs::create_symlink(folder / "a.txt", folder / "inner");
  EXPECT_EQ(read_bounded_file(folder / "a.txt", {kLimit, folder}).value_or("").size(), kLimit);
  EXPECT_EQ(read_bounded_file(folder / "inner", {kLimit, folder}).value_or("").size(), kLimit);
  auto missing = read_bounded_file(folder / "none", {kLimit, folder});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  EXPECT_TRUE(read_bounded_file(folder / "none", {kLimit, std::nullopt}).error().missing());
  EXPECT_EQ(read_bounded_file(folder, {kLimit, std::nullopt}).error().kind,
            FileReadErrorKind::not_regular);
  // /proc files say they are empty; what they hold is still bounded.
  EXPECT_EQ(read_bounded_file("/proc/self/maps", {16, std::nullopt}).error().kind,
            FileReadErrorKind::too_large);
}

}  // namespace
}  // namespace velmiros::base
