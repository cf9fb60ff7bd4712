// The home directory's environment files: line syntax and which value wins.
#include "velmiros/desktop/env_files.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "velmiros/test_support/hostile_files.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The parser returns pairs in file order and keeps repeats, as the A=1, A=2 row shows. Choosing
// between repeated names is left to load_env_files.
TEST(EnvFiles, LineSyntax) {
  struct Case {
    std::string text;
    Pairs expected;
  };
  // A line splits at its first equals sign, so KEY=a=b gives "a=b". Both sides are trimmed before
  // quotes are looked at, and quotes come off only as a matching pair: 'x" stays whole, and so
  // does a lone quote, which cannot both open and close. An empty key drops the line, while a byte
  // order mark or "export " stays part of the key.
  const Case cases[] = {
      {"  KEY  =  \"a b\"  \n", {{"KEY", "a b"}}},
      {"KEY='x\"\n", {{"KEY", "'x\""}}},
      {"KEY=\"\n", {{"KEY", "\""}}},
      {"KEY=a=b\r\n", {{"KEY", "a=b"}}},
      {"KEY=value # note", {{"KEY", "value # note"}}},
      {"=value\nno equals\n\n  # comment\n", {}},
      {"export NAME=1", {{"export NAME", "1"}}},
      {"\xEF\xBB\xBFKEY=1", {{"\xEF\xBB\xBFKEY", "1"}}},
      {"KEY=", {{"KEY", ""}}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"\xC2\xA0KEY=\xC2\xA0v\xC2\xA0", {{"KEY", "v"}}},  // no-break spaces are white space
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_text(c.text), c.expected) << c.text;
}

TEST(EnvFiles, EnvironmentThenDotEnvThenSecretsWin) {
  test_support::TestDir home;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before load_env_files reads it.
  std::ofstream(home.path() / ".env")
      << "SHARED=from-dotenv\nONLY_DOTENV=1\nDUP=first\nDUP=second\n";
  std::ofstream(home.path() / "secrets.env")
      << "SHARED=from-secrets\nAPI_KEY=\"sk-1\"\nPRESET=file\nUNREADABLE=file\n";
  base::EnvMap env(base::EnvMap::Values{{"PRESET", "process"}, {"UNREADABLE", "\xff\xfe"}});
  load_env_files(home.path(), env);
  // A value of the environment that is no text does not hold the file's back.
  EXPECT_EQ(env.get("UNREADABLE"), "file");
  // Each source only fills names that have no readable value yet, so SHARED from .env is already
  // set when secrets.env is read.
  EXPECT_EQ(env.get("SHARED"), "from-dotenv");
  EXPECT_EQ(env.get("ONLY_DOTENV"), "1");
  // The same rule holds inside one file: DUP=first is set, then DUP=second finds the name taken.
  EXPECT_EQ(env.get("DUP"), "first");
  EXPECT_EQ(env.get("API_KEY"), "sk-1");
  EXPECT_EQ(env.get("PRESET"), "process");
}

TEST(EnvFiles, UnreadableOrInvalidFilesAreSkipped) {
  test_support::TestDir home;
  std::ofstream(home.path() / ".env") << "BAD=\xFF\xFE\n";  // not UTF-8: the whole file is skipped
  // A valid second file shows that the skip applies to one file and does not end the load.
  std::ofstream(home.path() / "secrets.env") << "GOOD=1\n";
  base::EnvMap env;
  load_env_files(home.path(), env);
  EXPECT_FALSE(env.get("BAD"));
  EXPECT_EQ(env.get("GOOD"), "1");
  base::EnvMap empty;
  // A home directory that does not exist is no error and leaves the map empty.
  load_env_files(home.path() / "missing", empty);
  EXPECT_TRUE(empty.snapshot().empty());
}

TEST(EnvFiles, AHostileFileIsSkippedAndTheOtherStillReads) {
  for (const auto& hostile : test_support::kHostileFiles) {
    if (hostile.kind == test_support::HostileFile::LinkOutside) continue;  // read like any file
    // Each kind is planted under both names, so the bad file comes once before and once after the
    // good one in reading order.
    for (const auto& [planted, plain] :
         {std::pair{".env", "secrets.env"}, std::pair{"secrets.env", ".env"}}) {
      test_support::TestDir dir;
      const auto home = dir.path() / "home";
      // This has to come before the plain file is written, because an ofstream does not create the
      // missing home folder.
      test_support::plant_hostile_file(home / planted, hostile.kind, base::kMaxHomeFileBytes);
      std::ofstream(home / plain) << "GOOD=1\n";
      base::EnvMap env;
      base::LogCapture logs;
      load_env_files(home, env);
      EXPECT_EQ(env.get("GOOD"), "1") << hostile.name << " as " << planted;
      // A file left unread is skipped in silence.
      EXPECT_TRUE(logs.records().empty()) << hostile.name << " as " << planted;
    }
  }
}

TEST(EnvFiles, SecretsStayOutOfTheInheritedEnvironment) {
  test_support::TestDir home;
  std::ofstream(home.path() / "secrets.env") << "VELMIROS_ENV_FILES_TEST_SECRET=s3cret\n";
  // Without a map argument the values go into base::process_env(), which the whole test program
  // shares. That is why the name is removed at the end.
  load_env_files(home.path());
  EXPECT_EQ(base::process_env().get("VELMIROS_ENV_FILES_TEST_SECRET"), "s3cret");
  // Child processes inherit environ (or a block built for them), never the guarded map.
  EXPECT_EQ(std::getenv("VELMIROS_ENV_FILES_TEST_SECRET"), nullptr);
  base::process_env().remove("VELMIROS_ENV_FILES_TEST_SECRET");
}

}  // namespace
}  // namespace velmiros::desktop
