// Kept workspace file descriptors shared by turns on many threads.
#include "velmiros/kernel/agents/kept_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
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
  constexpr int kFiles = 48;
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

}  // namespace
}  // namespace velmiros::kernel
