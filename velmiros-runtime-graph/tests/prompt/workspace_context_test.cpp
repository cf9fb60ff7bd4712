// The workspace context in temporary folders: the project type, context files and their size
// limit, links leaving the workspace, changed and deleted files, and looks per file.
#include "velmiros/runtime/prompt/workspace_context.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, so a test can name a nested file directly. Binary mode
// puts exactly the string's bytes on disk, which the size tests count on. The stream is a
// temporary, closed at the end of its statement, so the file is complete before the caller loads
// it; a second call replaces the text.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WorkspaceContext, TheFirstProjectFileFoundDecidesTheType) {
  struct Case {
    std::vector<std::string> entries;
    ProjectType type;
  };
  // The files of a row all exist before the load, so their order in the row does not choose the
  // type. With Cargo.toml beside package.json the answer is Rust, and with package.json beside
  // go.mod it is Node: the ranking is the loader's own.
  const Case cases[] = {
      {{"Cargo.toml", "package.json"}, ProjectType::Rust},
      {{"package.json", "go.mod"}, ProjectType::Node},
      {{"requirements.txt"}, ProjectType::Python},
      {{"go.mod"}, ProjectType::Go},
      {{"build.gradle"}, ProjectType::Java},
      {{"App.csproj"}, ProjectType::DotNet},
      {{".sln"}, ProjectType::Unknown},  // its only dot is its first character
      {{"Solution.sln"}, ProjectType::DotNet},
      {{"README.md"}, ProjectType::Unknown},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the files of an earlier row from deciding the type of a
    // later one.
    test_support::TestDir dir;
    for (const auto& entry : c.entries) write(dir.path() / entry, "x");
    EXPECT_EQ(load_workspace_context(dir.path()).project_type, c.type) << c.entries[0];
  }
  EXPECT_EQ(project_type_name(ProjectType::DotNet), ".NET");
  EXPECT_EQ(project_type_name(ProjectType::Node), "Node.js");
}

TEST(WorkspaceContext, ContextFilesAreLoadedUpToTheSizeLimit) {
  base::LogCapture logs;
  test_support::TestDir dir;
  // The limit is inclusive: 40,000 bytes are left out, while the 32,768 bytes of SOUL.md are still
  // loaded.
  write(dir.path() / "AGENTS.md", std::string(40'000, 'a'));
  write(dir.path() / "SOUL.md", std::string(32'768, 's'));
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this small file is left out for its content
  // and not for its size.
  write(dir.path() / "TOOLS.md", "\xff\xfe not text");
  write(dir.path() / "USER.md", "not a context file of the section");
  fs::create_directory(dir.path() / ".git");
  const auto context = load_workspace_context(dir.path());
  EXPECT_FALSE(context.files.contains("AGENTS.md"));
  EXPECT_TRUE(context.files.contains("SOUL.md"));
  EXPECT_FALSE(context.files.contains("TOOLS.md"));
  EXPECT_FALSE(context.files.contains("USER.md"));
  EXPECT_TRUE(context.is_git_repo);
  EXPECT_FALSE(context.has_marlquin_dir);
  // Without this flag the loop would also pass when no record about an oversized file was written
  // at all.
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.message != "Skipping oversized context file") continue;
    logged = true;
    // The size is the record's second field and is held as a 64-bit unsigned number; std::get
    // throws if either the order or the type of the fields changes.
    EXPECT_EQ(std::get<std::uint64_t>(r.fields[1].value), 40'000u);
  }
  EXPECT_TRUE(logged);
  // USER.md can be read when asked for by name; it is the load of the whole workspace that passes
  // it over.
  EXPECT_TRUE(read_context_file(dir.path(), "USER.md").has_value());
}

TEST(WorkspaceContext, FilesAreNotReadThroughLinksLeavingTheWorkspace) {
  // Two separate folders, so that the target of the links does not lie below the workspace.
  test_support::TestDir outside;
  test_support::TestDir dir;
  write(outside.path() / "secret.md", "outside the workspace");
  write(dir.path() / "notes" / "soul.md", "inside");
  fs::create_symlink(outside.path() / "secret.md", dir.path() / "AGENTS.md");
  // A relative target is resolved from the link's own folder, so this link ends at notes/soul.md
  // inside the workspace and is followed. Being a link is thus no ground for refusal; where it
  // ends is.
  fs::create_symlink("notes/soul.md", dir.path() / "SOUL.md");
  fs::create_symlink(outside.path(), dir.path() / "linked");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // loader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "TOOLS.md").c_str(), 0600), 0);
  const auto context = load_workspace_context(dir.path());
  EXPECT_FALSE(context.files.contains("AGENTS.md"));
  EXPECT_EQ(context.files.at("SOUL.md").content, "inside");
  EXPECT_FALSE(context.files.contains("TOOLS.md"));  // a FIFO is no file, and is not waited on
  // The last part of this name is an ordinary file and the link is the folder before it, so
  // looking at the last part alone would not be enough.
  EXPECT_FALSE(read_context_file(dir.path(), "linked/secret.md"));
  EXPECT_FALSE(read_context_file(dir.path(), "../x/secret.md"));
  EXPECT_FALSE(read_context_file(dir.path() / "missing", "SOUL.md"));
}

TEST(WorkspaceContext, TheSectionShowsTheStartOfEachFile) {
  test_support::TestDir dir;
  // The section prints the folder's last name, so the workspace gets a fixed one below the
  // temporary folder.
  const fs::path workspace = dir.path() / "billing";
  write(workspace / "package.json", "{}");
  write(workspace / "TOOLS.md", std::string(500, 't'));
  write(workspace / "AGENTS.md", "## Rules\nbe kind");
  fs::create_directory(workspace / ".git");
  auto context = load_workspace_context(workspace);
  // The 500 bytes of TOOLS.md are cut to 200 and marked with dots, while the short AGENTS.md is
  // shown whole. Its own heading gets a backslash, so it cannot pass for a heading of the section.
  EXPECT_EQ(workspace_context_section(context),
            "## Workspace Context\n- Project: billing (Node.js)\n- Git repository: yes\n### "
            "AGENTS.md\n\\## Rules\nbe kind\n### TOOLS.md\n" +
                std::string(200, 't') + "...");
  // A trailing separator and a root with no name of its own.
  auto trailing = load_workspace_context(workspace.string() + "/");
  EXPECT_TRUE(workspace_context_section(trailing).starts_with(
      "## Workspace Context\n- Project: billing (Node.js)"));
  // A context made by hand, without a load: it has no files and no Git line, and since "/" has no
  // last name the project is called "workspace".
  WorkspaceContext root;
  root.path = "/";
  EXPECT_EQ(workspace_context_section(root),
            "## Workspace Context\n- Project: workspace (Unknown)");
  // Multi-byte characters are never split by the 200-byte cut.
  write(workspace / "TOOLS.md", std::string(199, 't') + "é");
  // The text is 199 bytes and a two-byte character, 201 in all. A cut at 200 would fall inside
  // that character, so it is dropped whole and 199 bytes remain before the dots.
  auto wide = load_workspace_context(workspace);
  EXPECT_TRUE(
      workspace_context_section(wide).ends_with("### TOOLS.md\n" + std::string(199, 't') + "..."));
}

TEST(WorkspaceContext, ChangedAndDeletedFilesAreNoticed) {
  test_support::TestDir dir;
  write(dir.path() / "SOUL.md", "first");
  auto context = load_workspace_context(dir.path());
  ASSERT_TRUE(context.files.contains("SOUL.md"));

  write(dir.path() / "SOUL.md", "second, and longer");
  // Both writes may fall within one tick of the file system's clock; five seconds more make the
  // write times differ for certain.
  fs::last_write_time(dir.path() / "SOUL.md",
                      fs::last_write_time(dir.path() / "SOUL.md") + std::chrono::seconds(5));
  EXPECT_EQ(context_file(context, "SOUL.md"), "second, and longer");

  fs::remove(dir.path() / "SOUL.md");
  EXPECT_EQ(workspace_context_section(context),
            "## Workspace Context\n- Project: " + dir.path().filename().string() + " (Unknown)");
  // The call that made the section also dropped the entry from the context it was given, so the
  // context is changed by being shown.
  EXPECT_FALSE(context.files.contains("SOUL.md"));

  // A file that was not there at first is read when asked for.
  write(dir.path() / "HEARTBEAT.md", "check");
  EXPECT_EQ(context_file(context, "HEARTBEAT.md"), "check");
  EXPECT_TRUE(context.files.contains("HEARTBEAT.md"));
}

TEST(WorkspaceContext, AnUnchangedWorkspaceIsNotReadAgainButAnyChangeIs) {
  test_support::TestDir dir;
  write(dir.path() / "SOUL.md", "first");
  // Stamps are trusted once they are older than the file system's clock tick could hide.
  const auto past = fs::last_write_time(dir.path() / "SOUL.md") - std::chrono::hours(1);
  // The folder's time is set back as well, because creating SOUL.md had just renewed it.
  fs::last_write_time(dir.path() / "SOUL.md", past);
  fs::last_write_time(dir.path(), past);
  base::LogCapture logs;
  auto reads = [&] {
    int n = 0;
    // The comparison adds 1 for a record that matches and 0 otherwise. The capture starts after
    // the setup, so what is counted are reads made by the loads below.
    for (const auto& r : logs.records()) n += r.message == "Loaded workspace context file";
    return n;
  };
  EXPECT_EQ(load_workspace_context(dir.path()).files.at("SOUL.md").content, "first");
  EXPECT_EQ(load_workspace_context(dir.path()).files.at("SOUL.md").content, "first");
  EXPECT_EQ(reads(), 1);
  // The same size and write time: the change time still tells.
  write(dir.path() / "SOUL.md", "other");
  // "first" and "other" are both five bytes long and the write time is put back, so size and write
  // time match the kept stamp. Setting the write time cannot set back the change time, which is
  // what gives the new text away.
  fs::last_write_time(dir.path() / "SOUL.md", past);
  EXPECT_EQ(load_workspace_context(dir.path()).files.at("SOUL.md").content, "other");
  // A new file, and a removed one.
  write(dir.path() / "AGENTS.md", "rules");
  EXPECT_EQ(load_workspace_context(dir.path()).files.at("AGENTS.md").content, "rules");
  fs::remove(dir.path() / "SOUL.md");
  EXPECT_FALSE(load_workspace_context(dir.path()).files.contains("SOUL.md"));
}

// The files' paths are made as text: each is the text `/` makes of the same folder and name,
// so the stamps taken and kept under them are the same entries as before.
TEST(WorkspaceContext, APathInAFolderIsTheTextTheSlashMakes) {
  for (const auto* folder : {"", "/", "//", ".", "./", "..", "a", "a/", "a//", "/a/b", "/a/b/",
                             "/a/.", "/a/..", "ws dir/é", "/srv/home/agents/1234/workspace"}) {
    for (const auto* name : {"SOUL.md", "HEARTBEAT.md", "BOOTSTRAP.md", ".git"}) {
      // The raw text is compared, because two paths compare equal part by part: "a//SOUL.md"
      // equals "a/SOUL.md" as a path but is another key as text.
      EXPECT_EQ(path_in(folder, name), (fs::path(folder) / name).native())
          << "'" << folder << "' + " << name;
    }
  }
}

TEST(WorkspaceContext, OneLookPerFileGivesWhatALookEachTimeGives) {
  test_support::TestDir dir;
  const fs::path workspace = dir.path() / "ws";
  const fs::path other = dir.path() / "other";
  for (const auto* name : {"AGENTS.md", "SOUL.md", "TOOLS.md", "IDENTITY.md", "HEARTBEAT.md"}) {
    write(workspace / name, std::string("# ") + name + "\ntext of " + name);
  }
  write(other / "SOUL.md", "another workspace's soul");
  write(dir.path() / "outside.md", "outside the workspace");
  // Aged, so that the kept contexts are used between the steps.
  auto age = [&] {
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& root : {workspace, other}) {
      for (const auto& entry : fs::directory_iterator(root)) {
        std::error_code ignored;
        // Setting the time of a link would reach through it and alter outside.md, so links are
        // passed over.
        if (!entry.is_symlink(ignored)) fs::last_write_time(entry.path(), past, ignored);
      }
      fs::last_write_time(root, past);
    }
  };
  // The steps build on one another and must stay in this order: TOOLS.md is removed before it
  // comes back, and the whole workspace goes last.
  const std::vector<std::function<void()>> steps = {
      [] {},
      [&] { write(workspace / "SOUL.md", "# SOUL.md\ntext of SOUL.mX"); },  // same size
      [&] { fs::remove(workspace / "TOOLS.md"); },
      [&] { write(workspace / "TOOLS.md", "tools again"); },
      [&] {
        // A link cannot be created under a name that is taken, so the file has to go first.
        fs::remove(workspace / "IDENTITY.md");
        fs::create_symlink(dir.path() / "outside.md", workspace / "IDENTITY.md");
      },
      [&] { write(workspace / "HEARTBEAT.md", std::string(kContextFileMaxBytes + 1, 'h')); },
      [&] { write(workspace / "package.json", "{}"); },
      [&] { fs::remove_all(workspace); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    for (bool aged : {false, true}) {
      // The state after a step is checked with fresh stamps and then with old ones. After the last
      // step the folder is gone, and listing it in age() would throw.
      if (aged && fs::exists(workspace)) age();
      // The memo is made anew for each pass, since looks remembered from before a step would hide
      // what the step changed.
      StampMemo memo;
      auto remembered = load_workspace_context(workspace, &memo);
      auto looked = load_workspace_context(workspace);
      EXPECT_EQ(workspace_context_section(remembered, &memo), workspace_context_section(looked))
          << "step " << i;
      // The kept section, taken twice, against the one made from a fresh look.
      for (int again = 0; again < 2; ++again) {
        // The first round uses the memo the load has already filled, the second one that has seen
        // nothing; both must give the same section.
        StampMemo fresh;
        EXPECT_EQ(kept_workspace_context_section(workspace, again == 0 ? &memo : &fresh),
                  workspace_context_section(looked))
            << "step " << i << " kept " << again;
      }
      for (auto name : kContextFileNames) {
        EXPECT_EQ(memo.of(workspace / name), file_stamp(workspace / name)) << name;
        EXPECT_EQ(context_file(remembered, name, &memo), context_file(looked, name))
            << "step " << i << " " << name;
      }
      // The same memo tells another workspace's files apart.
      EXPECT_EQ(memo.of(other / "SOUL.md"), file_stamp(other / "SOUL.md"));
      // Both workspaces hold a SOUL.md, so a memo that went by the file name alone would return
      // the wrong soul here.
      auto elsewhere = load_workspace_context(other, &memo);
      EXPECT_EQ(context_file(elsewhere, "SOUL.md", &memo), "another workspace's soul");
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime
