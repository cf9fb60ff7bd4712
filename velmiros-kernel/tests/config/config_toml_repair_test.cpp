// The env-array repair of config.toml, its atomic rewrite and the two tree-level rewrites.
#include "velmiros/kernel/config/config_toml_repair.hpp"

#include <gtest/gtest.h>

#include "kernel_test_support.hpp"
#include "velmiros/document/toml_text.hpp"

namespace velmiros::kernel {
namespace {

using base::LogLevel;
using testing::TestHome;

// `name` is printed when a row fails, since the inputs differ by little more than a space or a
// bracket.
struct RepairCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ConfigTomlRepair, RemovesOnlyTheLeftoversOfAWellFormedEnvAssignment) {
  // The repair works line by line. After an `env = [...]` whose value reads as JSON, it drops
  // quoted strings and lone brackets until another kind of line comes. In `env = ["A=1"]`,
  // `"B=2",`, `]`, `timeout_secs = 5` the middle two go. If the value is not JSON, as with single
  // quotes, a trailing comma or a comment, nothing is dropped. A blank line or comment also ends
  // the dropping, so a bracket after it stays. Line ends become plain line feeds.
  const std::vector<RepairCase> cases = {
      {"no block header", "a = 1\r\nb = 2\r\n", "a = 1\nb = 2\n"},
      {"two final line feeds become one", "a = 1\n\n", "a = 1\n"},
      {"no final line feed stays without", "a = 1", "a = 1"},
      {"one-line env with leftovers",
       "[[mcp_servers]]\nname = \"x\"\nenv = [\"A=1\"]\n  \"B=2\",\n]\ntimeout_secs = 5\n",
       "[[mcp_servers]]\nname = \"x\"\nenv = [\"A=1\"]\ntimeout_secs = 5\n"},
      {"clean block unchanged", "[[mcp_servers]]\nenv = [\"A=1\"]\nname = \"x\"\n",
       "[[mcp_servers]]\nenv = [\"A=1\"]\nname = \"x\"\n"},
      {"multi-line env then a stray bracket",
       "[[mcp_servers]]\nenv = [\n  \"A=1\",\n  \"B=2\"\n]\n]\nname = \"x\"\n",
       "[[mcp_servers]]\nenv = [\n  \"A=1\",\n  \"B=2\"\n]\nname = \"x\"\n"},
      {"single-quoted strings are not JSON", "[[mcp_servers]]\nenv = ['A=1']\n\"B\",\n]\n",
       "[[mcp_servers]]\nenv = ['A=1']\n\"B\",\n]\n"},
      {"trailing comma is not JSON", "[[mcp_servers]]\nenv = [\"A=1\",]\n]\n",
       "[[mcp_servers]]\nenv = [\"A=1\",]\n]\n"},
      {"comment after the array is not JSON", "[[mcp_servers]]\nenv = [\"A=1\"] # c\n]\n",
       "[[mcp_servers]]\nenv = [\"A=1\"] # c\n]\n"},
      {"blank line stops the dropping", "[[mcp_servers]]\nenv = [\"A=1\"]\n\n\"B\",\n]\n",
       "[[mcp_servers]]\nenv = [\"A=1\"]\n\n\"B\",\n]\n"},
      {"comment stops the dropping", "[[mcp_servers]]\nenv = [\"A=1\"]\n# note\n]\n",
       "[[mcp_servers]]\nenv = [\"A=1\"]\n# note\n]\n"},
      {"env without spaces is not recognised", "[[mcp_servers]]\nenv=[\"A=1\"]\n]\n",
       "[[mcp_servers]]\nenv=[\"A=1\"]\n]\n"},
      {"indented header and quoted leftover", "  [[mcp_servers]]\nenv = [\"A\"]\n\"B\"\n",
       "  [[mcp_servers]]\nenv = [\"A\"]\n"},
      {"each block on its own",
       "[[mcp_servers]]\nenv = [\"A\"]\n]\n[[mcp_servers]]\nenv = [\"B\"]\n\"C\",\n",
       "[[mcp_servers]]\nenv = [\"A\"]\n[[mcp_servers]]\nenv = [\"B\"]\n"},
      {"lines that stay are not trimmed", "[[mcp_servers]]\n  env = [\"A\"]  \n  ]  \n  x = 1  ",
       "[[mcp_servers]]\n  env = [\"A\"]  \n  x = 1  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_config_toml(c.input), c.expected) << c.name;
  }
  // The two smallest inputs keep their difference: empty text gains no line feed, and a lone line
  // feed is not removed.
  EXPECT_EQ(repair_config_toml(""), "");
  EXPECT_EQ(repair_config_toml("\n"), "\n");
}

TEST(ConfigTomlRepair, BracketBalanceCountsEveryBracket) {
  // Quotes are not respected: `["[x"]` has two opening brackets and one closing, which gives 1
  // although the array is complete. The result may be negative, so callers cannot take it for a
  // depth.
  EXPECT_EQ(count_bracket_balance("[\"[x\"]"), 1);
  EXPECT_EQ(count_bracket_balance("]]"), -2);
  EXPECT_EQ(count_bracket_balance(""), 0);
}

TEST(ConfigAtomicWrite, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TestHome home;
  const auto path = home.path() / "nested" / "deeper" / "config.toml";
  // Neither `nested` nor `deeper` exists yet, so the write has to create both before it can place
  // the file.
  ASSERT_TRUE(write_config_atomically(path, "a = 1\n"));
  EXPECT_EQ(home.read("nested/deeper/config.toml"), "a = 1\n");
  // The second write meets an existing file and must replace it. The listing afterwards would show
  // a temporary file left by either write.
  ASSERT_TRUE(write_config_atomically(path, "a = 2\n"));
  EXPECT_EQ(home.read("nested/deeper/config.toml"), "a = 2\n");
  EXPECT_EQ(home.entries("nested/deeper"), std::vector<std::string>{"config.toml"});
}

TEST(ConfigAtomicWrite, TheFileHoldingTheApiKeyIsTheOwnersAloneAfterEveryWrite) {
  TestHome home;
  home.write("config.toml", "api_key = \"k\"\n");
  // Starts from a file that everyone may read (0644). The result must be 0600, so the mode of the
  // old file is not carried over to the new one.
  std::filesystem::permissions(home.config_path(), std::filesystem::perms(0644));
  ASSERT_TRUE(write_config_atomically(home.config_path(), "api_key = \"k2\"\n"));
  EXPECT_EQ(std::filesystem::status(home.config_path()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ConfigAtomicWrite, AFailedWriteKeepsTheOldFile) {
  TestHome home;
  home.write("config.toml", "a = 1\n");
  // A folder where the parent should be: the folders cannot be created.
  home.write("blocker", "");
  // `blocker` is a plain file, so no folder can be made at that path. The failure has to come back
  // as a result, and the config.toml beside it must stay as it is.
  EXPECT_FALSE(write_config_atomically(home.path() / "blocker" / "config.toml", "x"));
  EXPECT_EQ(home.read("config.toml"), "a = 1\n");
}

TEST(ConfigRewrite, GivesTheCurrentTreeAndPersistsARepair) {
  TestHome home;
  // A missing file counts as an empty table and not as an error, so a caller can add its first
  // setting to the tree in the same way as to an existing file.
  auto missing = rewrite_config_toml(home.config_path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->is_table() && missing->as_table().empty());

  // Only spaces, a tab and line feeds: the same empty table as for a missing file.
  home.write("config.toml", "  \n\t\n");
  auto blank = rewrite_config_toml(home.config_path());
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->as_table().empty());

  home.write("config.toml", "[[mcp_servers]]\nname = \"x\"\nenv = [\"A=1\"]\n\"B\",\n]\n");
  base::LogCapture capture;
  // The leftovers would make the parse fail, so the repair comes first and is written to disk. The
  // tree returned here therefore matches what the file now holds.
  auto tree = rewrite_config_toml(home.config_path());
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ(home.read("config.toml"), "[[mcp_servers]]\nname = \"x\"\nenv = [\"A=1\"]\n");
  EXPECT_TRUE(capture.contains(
      LogLevel::info, "Repaired stale MCP env array fragments before partial config.toml rewrite"));
  ASSERT_NE(tree->find("mcp_servers"), nullptr);

  // A fault the repair does not cover is returned as an error. An empty tree in its place would
  // let a caller write over the user's settings.
  home.write("config.toml", "a = \n");
  EXPECT_FALSE(rewrite_config_toml(home.config_path()));
}

TEST(ConfigSchemaBump, RewritesTheFileWithOnlyTheVersionChanged) {
  TestHome home;
  // The version stands in the middle of the root keys, which are not in alphabetical order, with
  // comments around them. Parsing the file and printing it again could lose the comments or the
  // order, so the change has to be made in the text.
  home.write("config.toml",
             "# my settings\nzeta = \"z\"\nalpha = true\nconfig_schema_version = 0\n\n"
             "[memory]\n# tuned\nmax_connections = 8\n");
  ASSERT_TRUE(bump_config_schema_version(home.config_path(), 1));
  // The comments and the order stay as the user wrote them.
  EXPECT_EQ(home.read("config.toml"),
            "# my settings\nzeta = \"z\"\nalpha = true\nconfig_schema_version = 1\n\n"
            "[memory]\n# tuned\nmax_connections = 8\n");

  home.write("config.toml", "a = [\n");
  // Invalid TOML is refused before anything is written, so the broken text stays for the user to
  // mend.
  auto broken = bump_config_schema_version(home.config_path(), 1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("config.toml is not valid TOML: "))
      << broken.error().message;
  EXPECT_EQ(home.read("config.toml"), "a = [\n");

  // Unlike rewrite_config_toml(), the version change needs an existing file and does not create
  // one that holds nothing but a version.
  EXPECT_FALSE(bump_config_schema_version(home.path() / "absent.toml", 1));
}

}  // namespace
}  // namespace velmiros::kernel
