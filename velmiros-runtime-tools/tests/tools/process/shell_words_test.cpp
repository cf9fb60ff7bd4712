// Shell words split by POSIX quoting, command names and kill targets.
#include "velmiros/runtime/tools/process/shell_words.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime::tools {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, SplitsByPosixQuotingOnly) {
  struct Case {
    std::string text;
    std::optional<Words> words;
  };
  const std::vector<Case> cases = {
      {"echo it\\'s", Words{"echo", "it's"}},
      {"echo 'a\\b'", Words{"echo", "a\\b"}},
      {"echo \"a\\b\"", Words{"echo", "a\\b"}},
      {"echo \"a\\$b\" \"q\\\"\"", Words{"echo", "a$b", "q\""}},
      {"ls \"\"", Words{"ls", ""}},
      {"", Words{}},
      {"# only a comment", Words{}},
      {"ls #x", Words{"ls"}},
      {"ls a#x", Words{"ls", "a#x"}},
      {"ls\r\n", Words{"ls\r"}},
      {"a\"b c\"d", Words{"ab cd"}},
      {"a;b", Words{"a;b"}},
      {"a ; b", Words{"a", ";", "b"}},
      {"e\\ f", Words{"e f"}},
      {"x \\\ny", Words{"x", "y"}},
      {"echo \"open", std::nullopt},
      {"echo 'open", std::nullopt},
      {"ls \\", std::nullopt},
      {"echo \"a\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.text), c.words) << c.text;
}

TEST(ShellWords, NamesCommandsAndReadsKillTargets) {
  EXPECT_EQ(command_name_lower("/USR/BIN/KILL"), "kill");
  EXPECT_EQ(command_name_lower("KILL.EXE"), "kill.exe");
  EXPECT_EQ(command_name_lower("C:\\Windows\\System32\\taskkill.exe"), "taskkill.exe");
  EXPECT_EQ(command_name_lower("/"), "/");

  struct Case {
    Words words;
    std::vector<std::uint32_t> pids;
    std::optional<std::string> refused;
    bool listing = false;
  };
  const std::vector<Case> cases = {
      {{"kill", "-9", "123", "456"}, {123, 456}},
      {{"kill", "-s", "TERM", "123"}, {123}},
      {{"kill", "--signal=9", "123"}, {123}},
      {{"kill", "-1", "123"}, {123}},  // the first dash word is the signal (HUP)
      {{"kill", "--", "+7", "8"}, {7, 8}},
      {{"kill", "123", "-l"}, {}, std::nullopt, true},
      {{"kill"}, {}},
      // Negative groups, the caller's group and anything not a number are refused.
      {{"kill", "-9", "-1"}, {}, "-1"},
      {{"kill", "--", "-5", "+7"}, {}, "-5"},
      {{"kill", "123", "0"}, {123}, "0"},
      {{"kill", "abc"}, {}, "abc"},
      {{"kill", "99999999999"}, {}, "99999999999"},
  };
  for (const auto& c : cases) {
    auto targets = kill_argv_pids(c.words);
    EXPECT_EQ(targets.pids, c.pids) << c.words.back();
    EXPECT_EQ(targets.refused, c.refused) << c.words.back();
    EXPECT_EQ(targets.listing, c.listing) << c.words.back();
  }
}

}  // namespace
}  // namespace velmiros::runtime::tools
