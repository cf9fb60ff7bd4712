/*
 * Exercises the learnings digest over a temporary workspace, from raw log files to the daily note
 * and the state file. The first case writes three logs, checks the pending counter and the tail
 * reader on their own, then runs the whole digest twice and compares the daily file's text. The
 * second points the append step at a path it cannot open.
 */
#include "velmiros/kernel/dunmarro_workspace/learnings_digest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LearningsDigest, CountsTailsAndAppendsOncePerDate) {
  test_support::TestDir root;
  std::filesystem::create_directories(root.path() / ".learnings");
  // Marks are counted, not lines: one on the second line and two on the third give 3.
  std::ofstream(root.path() / ".learnings" / "LEARNINGS.md")
      << "a\r\n**Status**: pending\n**Status**: pending**Status**: pending\n";
  // The leading bytes are not valid UTF-8, so the whole log reads as empty text and the mark after
  // them counts as 0.
  std::ofstream(root.path() / ".learnings" / "ERRORS.md")
      << "\xff\xfe not utf-8 **Status**: pending";
  {
    // The enclosing block closes the stream, so all 100 lines are on disk before the tail is read.
    std::ofstream many(root.path() / ".learnings" / "FEATURE_REQUESTS.md");
    for (int i = 1; i <= 100; ++i) many << "line " << i << "\n";
  }
  EXPECT_EQ(count_pending_entries(root.path() / ".learnings" / "LEARNINGS.md"), 3u);
  EXPECT_EQ(count_pending_entries(root.path() / ".learnings" / "ERRORS.md"), 0u);
  const std::string tail = tail_file_lines(root.path() / ".learnings" / "FEATURE_REQUESTS.md");
  // The tail keeps 80 lines: 100 - 80 + 1 = 21 is the first, and the last one loses its line feed.
  EXPECT_TRUE(tail.starts_with("line 21\n"));
  EXPECT_TRUE(tail.ends_with("line 100"));
  EXPECT_EQ(tail_file_lines(root.path() / ".learnings" / "LEARNINGS.md"),
            "a\n**Status**: pending\n**Status**: pending**Status**: pending");

  auto first = run_learnings_digest(root.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->appended);
  const std::string daily = read(first->daily_file);
  EXPECT_NE(daily.find("Pending counts \u2014 learnings: 3, errors: 0, features: 0."),
            std::string::npos);
  EXPECT_NE(daily.find("### ERRORS.md (excerpt)\n\n```\n\n```\n"), std::string::npos);
  EXPECT_NE(read(root.path() / ".learnings" / ".pipeline-state.json")
                .find("\"schema\": \"dunmarro-pipeline-state-v1\""),
            std::string::npos);

  auto second = run_learnings_digest(root.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->appended);
  EXPECT_EQ(read(second->daily_file), daily);
}

TEST(LearningsDigest, UnopenableDailyFileIsReported) {
  test_support::TestDir root;
  std::filesystem::create_directories(root.path() / "daily.md");  // a folder in its place
  auto failed = append_learnings_digest(root.path() / "daily.md", "m", "s", 0, 0, 0, root.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("open daily memory: "));
}

}  // namespace
}  // namespace velmiros::kernel
