// Patches in a temporary workspace: the parser's refusals and sections, hunks placed by content,
// all-or-nothing application, confinement, and a failed write that restores earlier files.
#include "velmiros/runtime/tools/process/patch.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "tool_test_support.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PatchParser, RefusesMalformedPatchesWithTheExactTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing here", "Missing '*** Begin Patch' marker"},
      {"*** Begin Patch\n*** Add File: a\n+x\n", "Missing '*** End Patch' marker"},
      {"*** End Patch\n*** Begin Patch\n", "'*** End Patch' must come after '*** Begin Patch'"},
      {"*** Begin Patch\n\n*** End Patch\n", "Patch contains no operations"},
      {"*** Begin Patch\nhello\n*** End Patch", "Unexpected line in patch: hello"},
      {"*** Begin Patch\n  *** Rename File: a\n*** End Patch",
       "Unexpected line in patch: *** Rename File: a"},
      {"*** Begin Patch\n*** Add File:   \n*** End Patch", "Empty path in '*** Add File:'"},
      {"*** Begin Patch\n*** Update File: -> b\n@@\n*** End Patch",
       "Empty path in '*** Update File:'"},
      {"*** Begin Patch\n*** Delete File:\n*** End Patch", "Empty path in '*** Delete File:'"},
      {"*** Begin Patch\n*** Update File: a.txt -> b.txt\n x\n*** End Patch",
       "Update File 'a.txt' has no hunks"},
      {"*** Begin Patch\n*** Add File: a\n+ok\n  no plus\n*** End Patch",
       "Expected '+' prefix in Add File content, got:   no plus"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_patch(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), ProcessToolError::invalid_input(error));
  }
}

TEST(PatchParser, ReadsAllThreeKindsOfSection) {
  auto parsed = parse_patch(
      "junk before\r\n*** Begin Patch\r\n*** Add File: new.txt\r\n+one\r\n\r\n+\r\n+  three\r\n"
      "*** Update File:src/a.txt->  dst/b.txt\r\nignored\r\n@@ def f():\r\n ctx\r\n-old\r\n+new\r\n"
      " after\r\nbare\r\n@@\r\n@@\r\n*** Delete File: gone.txt\r\n*** End Patch\r\ntrailing");
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 3u);
  auto add = std::get<AddFile>((*parsed)[0]);
  EXPECT_EQ(add.path, "new.txt");
  EXPECT_EQ(add.content, "one\n\n  three");
  auto update = std::get<UpdateFile>((*parsed)[1]);
  EXPECT_EQ(update.path, "src/a.txt");
  EXPECT_EQ(update.move_to, "dst/b.txt");
  ASSERT_EQ(update.hunks.size(), 3u);
  EXPECT_EQ(update.hunks[0].context_before, std::vector<std::string>{"ctx"});
  EXPECT_EQ(update.hunks[0].removed_lines, std::vector<std::string>{"old"});
  EXPECT_EQ(update.hunks[0].added_lines, std::vector<std::string>{"new"});
  EXPECT_TRUE(update.hunks[1].context_before.empty());
  EXPECT_EQ(std::get<DeleteFile>((*parsed)[2]).path, "gone.txt");
}

TEST(PatchHunks, PlacesHunksByContentFromTheTop) {
  auto hunk = [](std::vector<std::string> before, std::vector<std::string> removed,
                 std::vector<std::string> added) {
    return PatchHunk{before, removed, added};
  };
  struct Case {
    std::string text;
    std::vector<PatchHunk> hunks;
    std::optional<std::string> result;
  };
  const std::string fail1 = "Hunk 1 failed: could not find context/old lines in file";
  const std::vector<Case> cases = {
      {"a\nx\na\nx\n", {hunk({"a"}, {"x"}, {"y"})}, "a\ny\na\nx\n"},  // the upper occurrence
      {"a  \nx\n", {hunk({"a"}, {"x"}, {"y"})}, "a\ny\n"},            // trailing space ignored
      {"  a\nx\n", {hunk({"a"}, {"x"}, {"y"})}, std::nullopt},        // indentation is not
      {"a\nb", {hunk({}, {}, {"z"})}, "a\nb\nz"},                     // appended; no final LF
      {"a\nb\n", {hunk({"a"}, {}, {"n"})}, "a\nn\nb\n"},
      {"x\n\n", {hunk({"x"}, {}, {})}, "x\n"},
      {"", {hunk({}, {}, {"p", "q"})}, "p\nq"},
      {"only\n", {hunk({}, {"only"}, {})}, "\n"},
      {"a\r\nb\r\n", {hunk({"a"}, {"b"}, {"c"})}, "a\nc\n"},
      {"", {hunk({"a"}, {}, {})}, std::nullopt},
      {"a\n", {hunk({"a"}, {}, {"b"}), hunk({}, {"b"}, {"c"})}, "a\nc\n"},
  };
  for (const auto& c : cases) {
    auto applied = apply_patch_hunks(c.text, c.hunks);
    if (c.result) {
      ASSERT_TRUE(applied) << c.text;
      EXPECT_EQ(*applied, *c.result);
    } else {
      ASSERT_FALSE(applied) << c.text;
      EXPECT_EQ(applied.error(), ProcessToolError::of(ProcessToolErrorKind::Mismatch, fail1));
    }
  }
  auto second = apply_patch_hunks("a\n", {hunk({"a"}, {}, {"b"}), hunk({"q"}, {}, {})});
  EXPECT_EQ(second.error().text(), "Hunk 2 failed: could not find context/old lines in file");

  PatchTally tally;
  EXPECT_EQ(format_patch_summary(tally), "No changes applied");
  tally.updated = tally.moved = tally.deleted = 1;
  tally.errors = {"e"};
  EXPECT_EQ(format_patch_summary(tally), "1 updated, 1 deleted, 1 moved, 1 errors");
}

TEST(ApplyPatch, AppliesEveryOperationOrNoneAtAll) {
  ToolFixture fixture;
  auto& ctx = fixture.context;
  auto ws = fixture.workspace();
  std::ofstream(ws / "crlf.txt") << "one\r\ntwo\r\n";
  std::ofstream(ws / "keep.txt") << "keep\n";
  std::ofstream(ws / "old.txt") << "a\nb\n";

  EXPECT_EQ(apply_patch({{"patch", 5}}, ToolContext{}).error(), "Missing 'patch' parameter");
  EXPECT_EQ(apply_patch({{"patch", "x"}}, ToolContext{}).error(),
            "apply_patch requires a workspace root");
  EXPECT_EQ(apply_patch({{"patch", "x"}}, ctx).error(), "Missing '*** Begin Patch' marker");

  auto applied = apply_patch({{"patch",
                               "*** Begin Patch\n*** Add File: deep/er/new.txt\n+hello\n"
                               "*** Update File: crlf.txt\n@@\n one\n-two\n+2\n"
                               "*** Update File: old.txt -> moved/there.txt\n@@\n-a\n+A\n"
                               "*** Delete File: keep.txt\n*** End Patch"}},
                             ctx);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, "1 added, 2 updated, 1 deleted, 1 moved");
  EXPECT_EQ(read(ws / "deep/er/new.txt"), "hello");
  EXPECT_EQ(read(ws / "crlf.txt"), "one\r\n2\r\n");
  EXPECT_EQ(read(ws / "moved/there.txt"), "A\nb\n");
  EXPECT_FALSE(fs::exists(ws / "old.txt"));
  EXPECT_FALSE(fs::exists(ws / "keep.txt"));

  // One failing operation: nothing of the others is written.
  auto failed = apply_patch(
      {{"patch",
        "*** Begin Patch\n*** Add File: second.txt\n+x\n*** Update File: crlf.txt\n@@\n-nope\n+y\n"
        "*** Delete File: ../escape.txt\n*** Update File: absent.txt\n@@\n-a\n*** End Patch"}},
      ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Patch not applied (no file was changed): 3 errors. Errors: patch crlf.txt: Hunk 1 "
            "failed: could not find context/old lines in file; ../escape.txt: Path traversal "
            "denied: '..' components are forbidden; read absent.txt: No such file or directory");
  EXPECT_FALSE(fs::exists(ws / "second.txt"));
  EXPECT_EQ(read(ws / "crlf.txt"), "one\r\n2\r\n");
}

TEST(ApplyPatch, ConfinesPathsAndLinksToTheWorkspace) {
  ToolFixture fixture;
  auto ws = fixture.workspace();
  fs::create_directories(fixture.dir.path() / "outside");
  std::ofstream(fixture.dir.path() / "outside" / "victim.txt") << "safe\n";
  fs::create_symlink(fixture.dir.path() / "outside", ws / "out");
  fs::create_symlink(fixture.dir.path() / "outside" / "victim.txt", ws / "victim-link.txt");
  for (const std::string& path :
       std::vector<std::string>{"out/new.txt", "victim-link.txt", "/etc/passwd",
                                (fixture.dir.path() / "outside" / "victim.txt").string()}) {
    auto result = apply_patch(
        {{"patch", "*** Begin Patch\n*** Add File: " + path + "\n+pwned\n*** End Patch"}},
        fixture.context);
    ASSERT_FALSE(result) << path;
    EXPECT_NE(result.error().find(path + ": Access denied: path '" + path +
                                  "' resolves outside workspace."),
              std::string::npos)
        << result.error();
  }
  EXPECT_EQ(read(fixture.dir.path() / "outside" / "victim.txt"), "safe\n");
  EXPECT_FALSE(fs::exists(fixture.dir.path() / "outside" / "new.txt"));

  auto absolute_inside =
      apply_patch({{"patch", "*** Begin Patch\n*** Add File: " + (ws / "in.txt").string() +
                                 "\n+ok\n*** End Patch"}},
                  fixture.context);
  EXPECT_EQ(*absolute_inside, "1 added");
}

// A write that fails mid-way puts back the files written before it. With the file size capped,
// a file whose original is larger than the cap cannot be put back: the reply says so and names
// it, instead of claiming that nothing changed.
TEST(ApplyPatch, AFailedWriteRestoresEarlierFilesAndNamesThoseItCannot) {
  constexpr rlim_t kCap = 4096;
  const std::string small = "small\n", large(2 * kCap, 'x'), too_large(2 * kCap, 'y');
  struct Case {
    std::string original;  // of gone.txt, deleted by the patch before big.txt fails
    std::string error;
  } cases[] = {
      {small, "Patch not applied (no file was changed): write big.txt: File too large"},
      {large,
       "Patch partly applied: write big.txt: File too large. These files keep what the patch "
       "made of them, since restoring them failed: gone.txt (File too large)"},
  };
  for (const auto& c : cases) {
    ToolFixture fixture;
    auto ws = fixture.workspace();
    std::ofstream(ws / "gone.txt", std::ios::binary) << c.original;
    // The cap makes writes past it fail with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit capped = before;
    capped.rlim_cur = kCap;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    auto result = apply_patch(
        {{"patch", "*** Begin Patch\n*** Delete File: gone.txt\n*** Add File: big.txt\n+" +
                       too_large + "\n*** End Patch"}},
        fixture.context);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_FALSE(result) << c.original.size();
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(fs::exists(ws / "big.txt"));
    // Restored, or left deleted when its restore failed.
    EXPECT_EQ(read(ws / "gone.txt"), c.original == small ? small : "") << c.original.size();
  }
}

}  // namespace
}  // namespace velmiros::runtime::tools
