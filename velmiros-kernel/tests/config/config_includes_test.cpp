// Include files of config.toml: their checks, their order of precedence and the merge.
#include "velmiros/kernel/config/config_includes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "kernel_test_support.hpp"
#include "velmiros/document/toml_text.hpp"

namespace velmiros::kernel {
namespace {

using document::Value;
using testing::TestHome;

// Resolves the includes of config.toml in the home, as the loader does.
std::expected<Value, std::string> resolve(const TestHome& home, std::string_view root_text) {
  const auto path = home.write("config.toml", root_text);
  auto tree = document::parse_toml(root_text);
  if (!tree) return std::unexpected("root does not parse: " + tree.error().message);
  ConfigVisitedSet visited{std::filesystem::canonical(path)};
  const Value before = *tree;
  auto resolved = resolve_config_includes(*tree, home.path(), visited, 0);
  if (!resolved) {
    EXPECT_EQ(*tree, before) << "a failed resolution must leave the tree as it was";
    return std::unexpected(resolved.error().text());
  }
  return std::move(*tree);
}

std::string compact(const Value& v) {
  return document::to_compact_json(v);
}

TEST(ConfigIncludes, IncludingFileWinsAndLaterIncludesWinOverEarlierOnes) {
  TestHome home;
  home.write("a.toml", "level = \"a\"\nonly_a = 1\nlist = [1, 2]\n[memory]\nx = 1\ny = 1\n");
  home.write("b.toml", "level = \"b\"\n[memory]\ny = 2\n");
  auto tree = resolve(home,
                      "include = [\"a.toml\", 7, \"b.toml\"]\nlist = [9]\n"
                      "[memory]\nz = 3\n");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(compact(*tree), R"({"level":"b","list":[9],"memory":{"x":1,"y":2,"z":3},"only_a":1})");
}

TEST(ConfigIncludes, RootConfigWinsOverItsIncludes) {
  TestHome home;
  home.write("a.toml", "level = \"a\"\n");
  auto tree = resolve(home, "include = [\"a.toml\"]\nlevel = \"root\"\n");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(compact(*tree), R"({"level":"root"})");
}

TEST(ConfigIncludes, NoListMeansNoChange) {
  TestHome home;
  for (std::string_view text :
       {"include = \"a.toml\"\nx = 1\n", "include = [1, 2]\nx = 1\n", "x = 1\n"}) {
    auto tree = resolve(home, text);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(*tree, *document::parse_toml(text)) << text;
  }
}

TEST(ConfigIncludes, RefusedEntriesAndTheirMessages) {
  TestHome home;
  const auto outside = home.path().parent_path() / (home.path().filename().string() + "-out.toml");
  { std::ofstream(outside) << "secret = 1\n"; }
  std::filesystem::create_symlink(outside, home.path() / "link.toml");
  home.write("twice.toml", "x = 1\n");
  home.write("back.toml", "include = [\"config.toml\"]\n");
  home.write("bad.toml", "x = [\n");
  home.write("sub/inner.toml", "include = [\"../twice.toml\"]\n");
  ASSERT_EQ(::mkfifo((home.path() / "pipe.toml").c_str(), 0600), 0);

  struct Case {
    std::string include_line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"[\"" + outside.string() + "\"]",
       "Config include rejects absolute path: " + outside.string()},
      {"[\"../x.toml\"]", "Config include rejects path traversal: ../x.toml"},
      {"[\"link.toml\"]", "Config include 'link.toml' escapes config directory"},
      {"[\"twice.toml\", \"twice.toml\"]", "Circular config include detected: twice.toml"},
      {"[\"./twice.toml\", \"twice.toml\"]", "Circular config include detected: twice.toml"},
      {"[\"back.toml\"]", "Circular config include detected: config.toml"},
      {"[\"sub/inner.toml\"]", "Config include rejects path traversal: ../twice.toml"},
      {"[\"missing.toml\"]",
       "Config include 'missing.toml' cannot be resolved: No such file or directory"},
      {"[\"pipe.toml\"]", "Failed to read config include 'pipe.toml': not a regular file"},
  };
  for (const auto& c : cases) {
    auto tree = resolve(home, "include = " + c.include_line + "\nx = 0\n");
    ASSERT_FALSE(tree) << c.include_line;
    EXPECT_EQ(tree.error(), c.expected);
  }
  auto bad = resolve(home, "include = [\"bad.toml\"]\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse config include 'bad.toml': "))
      << bad.error();
  std::filesystem::remove(outside);
}

TEST(ConfigIncludes, NestedEntriesResolveAgainstTheirOwnFolder) {
  TestHome home;
  home.write("inner.toml", "from = \"top\"\n");
  home.write("sub/inner.toml", "from = \"sub\"\n");
  home.write("sub/outer.toml", "include = [\"inner.toml\"]\n");
  auto tree = resolve(home, "include = [\"sub/outer.toml\"]\n");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(compact(*tree), R"({"from":"sub"})");
}

TEST(ConfigIncludes, TenLevelsLoadAndElevenFail) {
  TestHome home;
  // level1.toml includes level2.toml ... and the last one includes nothing.
  auto chain = [&](int levels) {
    for (int i = 1; i <= levels; ++i) {
      std::string text = "depth" + std::to_string(i) + " = " + std::to_string(i) + "\n";
      if (i < levels) text = "include = [\"level" + std::to_string(i + 1) + ".toml\"]\n" + text;
      home.write("level" + std::to_string(i) + ".toml", text);
    }
    return resolve(home, "include = [\"level1.toml\"]\n");
  };
  auto ten = chain(10);
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_NE(ten->find("depth10"), nullptr);
  auto eleven = chain(11);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "Config include depth exceeded maximum of 10");
}

TEST(ConfigIncludes, DeepMergeReplacesAnythingButTables) {
  Value base = *document::parse_toml("a = {x = 1}\nb = 1\nc = [1]\nd = {y = 1}\n");
  const Value overlay = *document::parse_toml("a = 2\nb = {z = 1}\nc = [2, 3]\nd = {w = 2}\n");
  deep_merge_toml(base, overlay);
  EXPECT_EQ(compact(base), R"({"a":2,"b":{"z":1},"c":[2,3],"d":{"w":2,"y":1}})");
}

}  // namespace
}  // namespace velmiros::kernel
