// The file tools on a temporary home holding a workspace, a program library and the daemon's
// own files: which paths are reached and which refused (with the exact texts), and write,
// read and list round trips.
#include "velmiros/runtime/tools/files/file_tools.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/files/workspace_tools.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parent directories come first because an output stream does not create them, so a test can name
// a deep path in one step. Opening for output empties an existing file, and binary mode keeps the
// bytes exact, which the non-UTF-8 cases such as "\xff\xfe" rely on.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Looks at the disk directly instead of through file_read, so a check on what was written does not
// depend on the tool being tested. A file that cannot be opened also gives an empty string, so an
// empty result alone does not prove that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The refused path stands between prefix and tail as the caller spelt it, not as it resolved:
// reading "out-link/x.txt" is refused with exactly that text, although the link leads to another
// directory.
const std::string kOutsidePrefix = "Access denied: path '";
const std::string kOutsideTail =
    "' resolves outside workspace. To write to a file outside your workspace, use `shell_exec` "
    "instead (e.g. a Python one-liner or heredoc: `python3 -c \"open('/absolute/path', "
    "'w').write(...)\"` or `shell_exec` with `command='bash'` and a heredoc in `stdin`). To read "
    "synced VESK programs, use paths starting with `vesk-library/` (e.g. "
    "`vesk-library/examples/...`) or an absolute path under that directory.";

// home/
//   config.toml secrets.env .env vault.enc data/marlquin.db notes.txt
//   hand_state.json config.toml.bak .keyring dashboard_session.key
//   agents/other/vesk_memory.db
//   workspaces/me/ (the workspace)   workspaces/other/private.txt
//   vesk-library/examples/hello.vesk
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical is taken of the temporary directory, which exists, and not of home, which does not
    // yet. The tests compare messages that hold full paths, so a symbolic link in the temporary
    // path would otherwise make the expected text differ from the resolved one.
    home = fs::canonical(dir.path()) / "home";
    workspace = home / "workspaces" / "me";
    library = home / "vesk-library";
    // A sibling of home, not a child: paths here are refused as outside the workspace, while the
    // daemon's files under home get the text for protected paths.
    outside = fs::canonical(dir.path()) / "elsewhere";
    fs::create_directories(workspace);
    // Each of these files has the same content, so the differing answers for notes.txt, which is
    // readable, and its neighbours cannot come from what is in them.
    for (const char* name :
         {"config.toml", "secrets.env", ".env", "vault.enc", "notes.txt", "hand_state.json",
          "config.toml.bak", ".keyring", "dashboard_session.key"}) {
      put(home / name, "KEY=secret\n");
    }
    put(home / "data" / "marlquin.db", "db");
    put(home / "agents" / "other" / "vesk_memory.db", "db");
    put(home / "workspaces" / "other" / "private.txt", "theirs");
    put(library / "examples" / "hello.vesk", "print hi");
    put(outside / "x.txt", "outside");
    put(workspace / "notes.txt", "mine");
    // These links have harmless names inside the workspace and lead out of it. A check of the
    // path's text alone would let them through; their targets show up only once the path is
    // resolved.
    fs::create_symlink(home / "secrets.env", workspace / "secrets-link");
    fs::create_symlink(outside, workspace / "out-link");
    fs::create_symlink(home / "workspaces" / "other", workspace / "other-link");
    // Creating a link does not need its target, and new.txt is deliberately never made. Reading
    // then fails at resolving, and a write that followed the link would show itself by creating
    // the file.
    fs::create_symlink(outside / "new.txt", workspace / "dangling");

    context.workspace_root = workspace;
    context.library_dir = library;
    context.home_dir = home;
  }

  // Takes the fixture's context as it is at the call, so a test that changes it first, such as by
  // clearing the workspace root, sees the effect here.
  ToolResult read(std::string_view path) { return file_read(json{{"path", path}}, context); }

  test_support::TestDir dir;
  fs::path home, workspace, library, outside;
  ToolContext context;
};

// Each refused path is checked twice: for the text the agent gets from file_read, and for the kind
// of error from the path check beneath it. "secrets-link" shows why both matter: it leads to a
// protected file, yet it is refused as escaping the root, not as protected.
TEST_F(FileToolsTest, ReadsWhatTheAgentMayReachAndRefusesTheRest) {
  std::string protected_prefix = "Access denied: path '";
  std::string protected_tail =
      "' holds the daemon's own configuration, secrets or databases, or another agent's data; "
      "file tools cannot reach it.";
  struct Case {
    std::string path;
    // Optional, so that a readable file with empty content would stay distinct from a refusal.
    std::optional<std::string> content;  // else the exact error
    std::string error;
    // The default serves the "dangling" case, which leaves the kind out; for readable paths the
    // value is not looked at.
    ToolPathErrorKind kind = ToolPathErrorKind::Unresolvable;  // of the refused path
  };
  // The two '..' cases under vesk-library differ on purpose: "vesk-library/../x" gets the general
  // traversal text, while "vesk-library/.. ", with its trailing space, gets the library's own
  // text. Both are of the kind Traversal.
  std::vector<Case> cases = {
      {"notes.txt", "mine", ""},
      {"  notes.txt \n", "mine", ""},  // trimmed with a workspace root
      {(workspace / "notes.txt").string(), "mine", ""},
      {"vesk-library/examples/hello.vesk", "print hi", ""},
      {(library / "examples" / "hello.vesk").string(), "print hi", ""},
      {(home / "notes.txt").string(), "KEY=secret\n", ""},  // elsewhere in the home directory
      {"../notes.txt", std::nullopt, std::string(kTraversalDenied), ToolPathErrorKind::Traversal},
      {"vesk-library/../x", std::nullopt, std::string(kTraversalDenied),
       ToolPathErrorKind::Traversal},
      {"vesk-library/.. ", std::nullopt,
       "Path traversal denied: '..' not allowed in vesk-library paths",
       ToolPathErrorKind::Traversal},
      {(outside / "x.txt").string(), std::nullopt,
       kOutsidePrefix + (outside / "x.txt").string() + kOutsideTail,
       ToolPathErrorKind::EscapesRoot},
      {"out-link/x.txt", std::nullopt, kOutsidePrefix + "out-link/x.txt" + kOutsideTail,
       ToolPathErrorKind::EscapesRoot},
      {"secrets-link", std::nullopt, kOutsidePrefix + "secrets-link" + kOutsideTail,
       ToolPathErrorKind::EscapesRoot},
      {"other-link/private.txt", std::nullopt,
       kOutsidePrefix + "other-link/private.txt" + kOutsideTail, ToolPathErrorKind::EscapesRoot},
      {"dangling", std::nullopt, "Failed to resolve path: No such file or directory"},
  };
  // Named by absolute path, these are refused although notes.txt in the same directory can be
  // read, so the home directory as a whole is neither open nor closed.
  for (const char* name : {"config.toml", "secrets.env", ".env", "vault.enc", "hand_state.json",
                           "config.toml.bak", ".keyring", "dashboard_session.key"}) {
    cases.push_back({(home / name).string(), std::nullopt,
                     protected_prefix + (home / name).string() + protected_tail,
                     ToolPathErrorKind::Protected});
  }
  // The last entry is the directory itself. file_read answers a directory with its listing, so
  // without this refusal the names of the databases could still be learned.
  for (fs::path refused :
       {home / "data" / "marlquin.db", home / "agents" / "other" / "vesk_memory.db",
        home / "workspaces" / "other" / "private.txt", home / "data"}) {
    cases.push_back({refused.string(), std::nullopt,
                     protected_prefix + refused.string() + protected_tail,
                     ToolPathErrorKind::Protected});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = read(c.path);
    if (c.content) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.content);
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error(), c.error);
      // The tool's result carries only text, so the kind has to be asked of the path check
      // directly, with the same path and context.
      auto path = validate_tool_read_path(c.path, context, "file_read");
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), ToolPathError::of(c.kind, c.error));
    }
  }
}

TEST_F(FileToolsTest, EveryFileToolRefusesWithoutAWorkspaceRoot) {
  // Only the workspace root goes; the library and home directories stay set, so the refusals below
  // come from the missing root alone.
  context.workspace_root.reset();
  EXPECT_EQ(read("notes.txt").error(), "file_read requires a workspace root");
  EXPECT_EQ(file_list(json{{"path", "."}}, context).error(), "file_list requires a workspace root");
  EXPECT_EQ(file_write(json{{"path", "a"}, {"content", "x"}}, context).error(),
            "file_write requires a workspace root");
  // The traversal check still comes first.
  EXPECT_EQ(read("../a").error(), kTraversalDenied);
}

TEST_F(FileToolsTest, HandlersAreFoundByName) {
  // The exact count makes adding or removing a handler a deliberate change here too.
  EXPECT_EQ(workspace_tools().size(), 14u);
  ASSERT_NE(find_workspace_tool("file_read"), nullptr);
  EXPECT_EQ(*find_workspace_tool("file_read")(json{{"path", "notes.txt"}}, context), "mine");
  // An unknown name gives a null pointer, so a caller has to test the result before calling
  // through it.
  EXPECT_EQ(find_workspace_tool("shell_exec"), nullptr);
}

TEST_F(FileToolsTest, MissingParametersAreNamed) {
  // An input that is no object, and a path that is no string (3 in the next check), count as a
  // missing parameter and not as a separate kind of error.
  EXPECT_EQ(file_read(json::array(), context).error(), "Missing 'path' parameter");
  EXPECT_EQ(file_list(json{{"path", 3}}, context).error(), "Missing 'path' parameter");
  EXPECT_EQ(file_write(json{{"content", "x"}}, context).error(), "Missing 'path' parameter");
  EXPECT_EQ(file_write(json{{"path", "a.txt"}}, context).error(), "Missing 'content' parameter");
  // A bad path is reported before the missing content.
  EXPECT_EQ(file_write(json{{"path", (outside / "a").string()}}, context).error(),
            kOutsidePrefix + (outside / "a").string() + kOutsideTail);
}

TEST_F(FileToolsTest, WriteReadAndListRoundTrip) {
  // The directories deep/er do not exist yet, so the write has to create them. The count in the
  // answer is in bytes, not characters: "é" is one character but two bytes in UTF-8.
  auto written = file_write(json{{"path", "deep/er/é.txt"}, {"content", "é"}}, context);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, "Successfully wrote 2 bytes to " + (workspace / "deep/er/é.txt").string());
  EXPECT_EQ(*read("deep/er/é.txt"), "é");

  // Empty content is a valid value, unlike an absent one: the write succeeds and leaves the file
  // with no bytes.
  ASSERT_TRUE(file_write(json{{"path", "deep/er/é.txt"}, {"content", ""}}, context));
  EXPECT_EQ(slurp(workspace / "deep/er/é.txt"), "");
  EXPECT_EQ(*read("deep/er/é.txt"), "");

  // Not trimmed for writing, and the library prefix means nothing there.
  ASSERT_TRUE(file_write(json{{"path", " spaced"}, {"content", "s"}}, context));
  EXPECT_TRUE(fs::exists(workspace / " spaced"));
  // The same relative path means different places for the two tools: file_read finds
  // "vesk-library/..." in the shared library, while file_write makes a directory of that name in
  // the workspace.
  ASSERT_TRUE(file_write(json{{"path", "vesk-library/own.txt"}, {"content", "o"}}, context));
  EXPECT_TRUE(fs::exists(workspace / "vesk-library" / "own.txt"));
  EXPECT_FALSE(fs::exists(library / "own.txt"));

  EXPECT_EQ(file_write(json{{"path", "deep"}, {"content", "x"}}, context).error(),
            "Failed to write file: Is a directory");
  // A write through a dangling link never creates the file it points at.
  EXPECT_FALSE(file_write(json{{"path", "dangling"}, {"content", "x"}}, context));
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // Nor through a link to the daemon's secrets.
  EXPECT_FALSE(file_write(json{{"path", "secrets-link"}, {"content", "x"}}, context));
  EXPECT_EQ(slurp(home / "secrets.env"), "KEY=secret\n");
}

TEST_F(FileToolsTest, ListsSortedByteOrderWithDirectoryMarks) {
  fs::path d = workspace / "d";
  put(d / "b.txt", "");
  put(d / "A", "");
  fs::create_directories(d / "a");
  put(d / "a-b", "");
  fs::create_directories(d / ".hidden");
  fs::create_symlink(d / "a", d / "link-to-dir");
  // The order is that of the names with their marks: '-' (0x2D) sorts before '/' (0x2F), so "a-b"
  // precedes "a/", though a bare "a" would come first. Capitals precede small letters. The link to
  // a directory gets no slash.
  EXPECT_EQ(*file_list(json{{"path", "d"}}, context), ".hidden/\nA\na-b\na/\nb.txt\nlink-to-dir");
  EXPECT_EQ(
      *read("d"),
      "[file_read was given a directory at 'd'. Returned `file_list` output below; call "
      "`file_read` again with one of these entries.]\n.hidden/\nA\na-b\na/\nb.txt\nlink-to-dir");

  fs::create_directories(workspace / "empty");
  // file_list gives an empty string for an empty directory, while file_read puts "(empty)" under
  // its notice, so that the notice is not followed by nothing.
  EXPECT_EQ(*file_list(json{{"path", "empty"}}, context), "");
  EXPECT_TRUE(read("empty")->ends_with("]\n(empty)"));

  auto not_dir = file_list(json{{"path", "notes.txt"}}, context);
  EXPECT_EQ(not_dir.error(),
            "Failed to list directory " + (workspace / "notes.txt").string() + ": Not a directory");
  EXPECT_TRUE(
      read("vesk-library")->starts_with("[file_read was given a directory at 'vesk-library'."));
}

TEST_F(FileToolsTest, ListingHasEveryEntry) {
  constexpr std::size_t kEntries = 10'001;
  fs::path big = workspace / "big";
  fs::create_directories(big);
  for (std::size_t i = 0; i < kEntries; ++i) put(big / std::to_string(i), "");
  auto listing = file_list(json{{"path", "big"}}, context);
  ASSERT_TRUE(listing);
  // Line breaks stand between entries with none after the last, so 10,001 entries give 10,000 of
  // them.
  EXPECT_EQ(static_cast<std::size_t>(std::count(listing->begin(), listing->end(), '\n')),
            kEntries - 1);
  // Names sort as text, not as numbers: "10000" comes before "1001" because they first differ at
  // the fourth character, '0' against '1'.
  EXPECT_TRUE(listing->starts_with("0\n1\n10\n100\n1000\n10000\n1001\n"));
  EXPECT_TRUE(listing->ends_with("\n9999"));
}

TEST_F(FileToolsTest, ReadLimitsAndNonTextNotices) {
  // The limit is inclusive: a file of exactly MAX_FILE_READ_BYTES is read whole, and one byte more
  // is refused with its actual size.
  put(workspace / "exact.txt", std::string(MAX_FILE_READ_BYTES, 'a'));
  put(workspace / "over.txt", std::string(MAX_FILE_READ_BYTES + 1, 'a'));
  EXPECT_EQ(read("exact.txt")->size(), MAX_FILE_READ_BYTES);
  EXPECT_EQ(read("over.txt").error(), "File too large to read (2000001 bytes; max 1 MB).");

  // Content decides before the name: valid UTF-8 is returned as text even from a .pdf file. For
  // other bytes, the extension in either case or a leading "%PDF" selects the PDF notice; "%pdf"
  // in small letters does not, so lower.bin gets the general one.
  put(workspace / "report.pdf", "plain text");
  put(workspace / "SCAN.PDF", "\xff\xfe");
  put(workspace / "data.bin", "%PDF\xff");
  put(workspace / "lower.bin", "%pdf\xff");
  EXPECT_EQ(*read("report.pdf"), "plain text");
  EXPECT_EQ(*read("SCAN.PDF"),
            "[PDF / binary document: 2 bytes. file_read returns plain text only; use the "
            "document_extract tool for text, or export to text.]");
  EXPECT_TRUE(read("data.bin")->starts_with("[PDF / binary document: 5 bytes."));
  EXPECT_EQ(*read("lower.bin"),
            "[Binary or non-UTF-8 file: 5 bytes. For .xlsx/.docx/.pdf use document_extract.]");
  // A named pipe without a writer reads as empty instead of waiting for one.
  ASSERT_EQ(::mkfifo((workspace / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(*read("pipe"), "");
  EXPECT_EQ(read("missing.txt").error(), "Failed to read file " +
                                             (workspace / "missing.txt").string() +
                                             ": No such file or directory");
}

TEST(PlaceholderMarkerTest, FirstMarkerInListOrderDecidesAndTheSnippetIsCut) {
  struct Case {
    std::string content;
    std::optional<std::string> snippet;
  };
  const std::vector<Case> cases = {
      {"a line longer than sixteen\n// ... rest of file ...\n",
       "er than sixteen // ... rest of file ..."},
      {"x ...truncated... y and later TRUNCATED FOR BREVITY here",
       "... y and later TRUNCATED FOR BREVITY here"},
      {"<!-- Truncated -->", "<!-- Truncated -->"},
      {"the word truncated alone", std::nullopt},
      {"// \u2026 rest of file \u2026", std::nullopt},  // an ellipsis character is no marker
      {"ééééééééé(content truncated)", "éééééééé(content truncated)"},  // never splits a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(find_placeholder_marker(c.content), c.snippet);
  }
}

TEST_F(FileToolsTest, MarkerRefusalWritesNothing) {
  auto refused =
      file_write(json{{"path", "new/file.txt"}, {"content", "<!-- truncated -->"}}, context);
  EXPECT_EQ(
      refused.error(),
      "Refused to write file: content contains a placeholder/truncation marker ('<!-- "
      "truncated -->'). Re-emit `file_write` with the COMPLETE content of the file — do not "
      "summarize, abbreviate, or insert '...truncated...' markers. If the file is large, write "
      "it in multiple `apply_patch` chunks instead.");
  // The content is checked before parent directories are made. In the other order a refused write
  // would leave an empty "new" directory behind.
  EXPECT_FALSE(fs::exists(workspace / "new"));
}

}  // namespace
}  // namespace velmiros::runtime::tools
