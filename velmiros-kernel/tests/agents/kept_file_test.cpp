// Kept workspace file descriptors shared by turns on many threads.
#include "velmiros/kernel/agents/kept_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

TEST(KeptFileTest, TurnsOnManyThreadsAppendToMoreFilesThanAreKeptWithoutLosingALine) {
  // Each thread goes round more files than descriptors are kept, so that descriptors are closed
  // for room while other threads write through them; every line must land in its file.
  test_support::TestDir dir;
  constexpr int kThreads = 8;
  const int kFiles = static_cast<int>(most_kept_files()) + 16;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int f = t % 3; f < kFiles; f += 3) {
          const std::string path = (dir.path() / ("f" + std::to_string(f))).string();
          const auto opened = open_kept(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
          ASSERT_TRUE(opened.file) << path;
          ASSERT_TRUE(opened.info) << path;
          const std::string line = std::to_string(t) + "\n";
          ASSERT_EQ(::write(opened.file->fd(), line.data(), line.size()),
                    static_cast<ssize_t>(line.size()))
              << path;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f = 0; f < kFiles; ++f) {
    std::ifstream in(dir.path() / ("f" + std::to_string(f)));
    std::vector<int> lines(kThreads, 0);
    std::string line;
    while (std::getline(in, line)) ++lines.at(std::stoi(line));
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(lines[t], t % 3 == f % 3 ? kRounds : 0) << "file " << f << " thread " << t;
    }
  }
}

TEST(KeptFileTest, APathThatCannotBeOpenedAnswersAsTheOpenDid) {
  test_support::TestDir dir;
  const std::string missing = (dir.path() / "no" / "such" / "file").string();
  errno = 0;
  const auto opened = open_kept(missing, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_FALSE(opened.file);
  EXPECT_EQ(errno, ENOENT);
}

TEST(KeptFileTest, AKeptDescriptorServesOnlyWhileThePathNamesTheFileAsItWas) {
  // What happens to the file (or a folder on the way) between two opens: the second gives the
  // first's descriptor only when nothing changed, and always the status a stat of the path
  // gives then (a write's size included).
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<bool(const fs::path& file)> change;  // false: not to be made here
    bool kept;
  };
  const Case cases[] = {
      {"written to",
       [](const fs::path& file) {
         std::ofstream(file, std::ios::app) << "more";
         return true;
       },
       true},
      {"made read-only",
       [](const fs::path& file) {
         fs::permissions(file, fs::perms::owner_read);
         return true;
       },
       false},
      {"given another owner",
       [](const fs::path& file) {
         // Only root gives a file away.
         return ::geteuid() == 0 && ::chown(file.c_str(), 1, 1) == 0;
       },
       false},
      {"replaced by another file",
       [](const fs::path& file) {
         std::ofstream(file.string() + ".new") << "another";
         fs::rename(file.string() + ".new", file);
         return true;
       },
       false},
      {"removed",
       [](const fs::path& file) {
         fs::remove(file);
         return true;
       },
       false},
      {"its folder replaced",
       [](const fs::path& file) {
         const fs::path folder = file.parent_path();
         fs::rename(folder, folder.string() + ".old");
         fs::create_directory(folder);
         return true;
       },
       false},
  };
  for (const auto& c : cases) {
    test_support::TestDir dir;
    const fs::path file = dir.path() / "day" / "notes.md";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "first";
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    const auto first = open_kept(file.string(), kFlags, 0644);
    ASSERT_TRUE(first.file) << c.what;
    if (!c.change(file)) continue;
    const auto second = open_kept(file.string(), kFlags, 0644);
    ASSERT_TRUE(second.file) << c.what;
    EXPECT_EQ(second.file == first.file, c.kept) << c.what;
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0) << c.what;
    ASSERT_TRUE(second.info) << c.what;
    EXPECT_EQ(second.info->st_ino, now.st_ino) << c.what;
    EXPECT_EQ(second.info->st_mode, now.st_mode) << c.what;
    EXPECT_EQ(second.info->st_uid, now.st_uid) << c.what;
    EXPECT_EQ(second.info->st_size, now.st_size) << c.what;
    // Its descriptor writes into the file the path names now.
    ASSERT_EQ(::write(second.file->fd(), "!", 1), 1) << c.what;
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(text.ends_with("!")) << c.what << ": " << text;
  }
}

}  // namespace
}  // namespace velmiros::kernel
