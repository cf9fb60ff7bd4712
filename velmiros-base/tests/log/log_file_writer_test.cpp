// The log file's writer: the files it leaves after rotating (the layout of the rotating sink
// the daemon used before, whose users read these names), lines from several threads, and lines
// written together.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/base/log/log_file_writer.hpp"

namespace velmiros::base {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// A file's lines in short: a line of one letter repeated as the letter and its length ("c40"),
// any other line in brackets, separated by spaces.
std::map<std::string, std::string> line_shapes_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : files_of(folder)) {
    std::istringstream lines(text);
    std::string shapes;
    for (std::string line; std::getline(lines, line);) {
      if (!shapes.empty()) shapes += ' ';
      if (!line.empty() && line.find_first_not_of(line[0]) == std::string::npos) {
        shapes += line[0] + std::to_string(line.size());
      } else {
        shapes += "[" + line + "]";
      }
    }
    out[name] = shapes;
  }
  return out;
}

TEST(RotatingLogFile, MovesFullFilesAsideAndKeepsTheNewestCopies) {
  struct Case {
    const char* name;
    std::size_t max_bytes, keep;
    std::string existing;              // already in the file before it is opened
    std::vector<std::size_t> lengths;  // lines of 'a', 'b', 'c', ... in turn
    std::map<std::string, std::string> files;
  };
  const std::vector<Case> cases = {
      {"daemon.log",
       400,
       2,
       "",
       {30, 50, 70, 90, 110, 130, 150, 40, 40, 40, 40, 40, 40, 40},
       {{"daemon.log", "j40 k40 l40 m40 n40"},
        {"daemon.1.log", "f130 g150 h40 i40"},
        {"daemon.2.log", "a30 b50 c70 d90 e110"}}},
      // Lines that fill the file exactly, and lines at and over the cap on their own.
      {"daemon.log",
       100,
       3,
       "",
       {49, 49, 49, 9, 39, 100, 1, 99, 100, 101, 250, 5, 5},
       {{"daemon.log", "l5 m5"},
        {"daemon.1.log", "k250"},
        {"daemon.2.log", "j101"},
        {"daemon.3.log", "i100"}}},
      {"daemon.log",
       120,
       1,
       std::string(200, 'e') + "\n",
       {10, 10, 10, 200, 10},
       {{"daemon.log", "e10"}, {"daemon.1.log", "d200"}}},
      {"daemon.log", 64, 0, "", {40, 40, 40}, {{"daemon.log", "c40"}}},
      {"plain",
       50,
       2,
       "",
       {30, 30, 30, 30},
       {{"plain", "d30"}, {"plain.1", "c30"}, {"plain.2", "b30"}}},
      {".hidden",
       50,
       2,
       "",
       {30, 30, 30},
       {{".hidden", "c30"}, {".hidden.1", "b30"}, {".hidden.2", "a30"}}},
      {"archive.tar.log",
       50,
       2,
       "old\n",
       {30, 30, 30, 30, 30},
       {{"archive.tar.log", "e30"}, {"archive.tar.1.log", "d30"}, {"archive.tar.2.log", "c30"}}},
  };
  const fs::path root =
      fs::temp_directory_path() / ("velmiros-rotating-" + std::to_string(::getpid()));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    const fs::path folder = root / std::to_string(index);
    ++index;
    fs::create_directories(folder);
    if (!c.existing.empty()) std::ofstream(folder / c.name, std::ios::binary) << c.existing;
    {
      RotatingLogFile file(folder / c.name, c.max_bytes, c.keep);
      ASSERT_TRUE(file.is_open());
      char letter = 'a';
      for (std::size_t length : c.lengths) {
        file.write(std::string(length, letter) + "\n");
        letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
      }
    }
    EXPECT_EQ(line_shapes_of(folder), c.files);
  }
  fs::remove_all(root);
}

// Lines written from several threads at once each land whole, once, and no file outgrows the
// cap.
TEST(RotatingLogFile, LinesFromSeveralThreadsLandWholeAndOnce) {
  const fs::path folder =
      fs::temp_directory_path() / ("velmiros-rotating-threads-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  constexpr int kThreads = 4, kLines = 500;
  {
    RotatingLogFile file(folder / "daemon.log", 4000, 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&file, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " ";
          line.resize(49, 'x');
          file.write(line + "\n");
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::set<std::string> seen;
  std::size_t count = 0;
  for (const auto& [name, text] : files_of(folder)) {
    EXPECT_LE(text.size(), 4000u) << name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.size(), 49u) << name << ": " << line;
      seen.insert(line);
      ++count;
    }
  }
  EXPECT_EQ(count, std::size_t{kThreads * kLines});
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
  fs::remove_all(folder);
}

// Lines handed over together leave the files as the same lines written one at a time: one
// write while they fit, and the file moved aside before the very line that no longer fits.
TEST(RotatingLogFile, LinesWrittenTogetherLeaveTheFilesOfLinesWrittenOneByOne) {
  struct Case {
    std::size_t max_bytes, keep;
    std::string existing;
    std::vector<std::vector<std::size_t>> batches;  // the lengths of each batch's lines
  };
  const std::vector<Case> cases = {
      {400, 2, "", {{30, 50, 70}, {90, 110, 130}, {150}, {40, 40, 40, 40, 40, 40, 40}}},
      // A batch that ends exactly at the cap, one that crosses it twice, lines over the cap.
      {100, 3, "", {{49, 49}, {49, 9, 39, 100}, {1, 99, 100, 101, 250, 5}, {5}}},
      {120, 1, std::string(200, 'e') + "\n", {{10, 10}, {10, 200, 10}}},
      {64, 0, "", {{40, 40, 40}}},
      {50, 2, "old\n", {{}, {30}, {30, 30, 30, 30}}},
  };
  const fs::path root =
      fs::temp_directory_path() / ("velmiros-rotating-batches-" + std::to_string(::getpid()));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    const fs::path together = root / std::to_string(index) / "together";
    const fs::path alone = root / std::to_string(index) / "alone";
    ++index;
    for (const auto& folder : {together, alone}) {
      fs::create_directories(folder);
      if (!c.existing.empty()) std::ofstream(folder / "daemon.log", std::ios::binary) << c.existing;
    }
    RotatingLogFile batched(together / "daemon.log", c.max_bytes, c.keep);
    RotatingLogFile single(alone / "daemon.log", c.max_bytes, c.keep);
    ASSERT_TRUE(batched.is_open());
    char letter = 'a';
    for (const auto& batch : c.batches) {
      std::string lines;
      for (std::size_t length : batch) {
        const std::string line = std::string(length, letter) + "\n";
        letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
        lines += line;
        single.write(line);
      }
      batched.write_lines(lines);
      EXPECT_EQ(files_of(together), files_of(alone)) << "after a batch of " << batch.size();
    }
  }
  fs::remove_all(root);
}

TEST(RotatingLogFile, NamesItsCopiesBeforeTheLastExtension) {
  struct Case {
    const char* path;
    const char* first;    // copy 1
    const char* twelfth;  // copy 12
  };
  const std::vector<Case> cases = {
      {"/h/logs/daemon.log", "/h/logs/daemon.1.log", "/h/logs/daemon.12.log"},
      {"/h/logs/daemon", "/h/logs/daemon.1", "/h/logs/daemon.12"},
      {"/h/logs/.hidden", "/h/logs/.hidden.1", "/h/logs/.hidden.12"},
      {"/h/lo.gs/daemon", "/h/lo.gs/daemon.1", "/h/lo.gs/daemon.12"},
      {"/h/logs/daemon.", "/h/logs/daemon..1", "/h/logs/daemon..12"},
      {"daemon.log", "daemon.1.log", "daemon.12.log"},
      {".log", ".log.1", ".log.12"},
      {"a.b.c", "a.b.1.c", "a.b.12.c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_copy_name(c.path, 0), c.path);
    EXPECT_EQ(log_copy_name(c.path, 1), c.first);
    EXPECT_EQ(log_copy_name(c.path, 12), c.twelfth);
  }
}

}  // namespace
}  // namespace velmiros::base
