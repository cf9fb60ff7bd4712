// The library's files: the embedded trees mirrored over a small fixture table (written once,
// a changed file written again, the skip switches, a file that cannot be written), the
// README written once and then left alone, the revision copy following the programs' revision
// file or the fallback, and an unreadable revision file.
#include "velmiros/kernel/vesk_library/library_files.hpp"

#include <gtest/gtest.h>

#include "kernel_test_support.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/vesk_library/library_paths.hpp"

namespace velmiros::kernel {
namespace {

constexpr EmbeddedFile kFiles[] = {{"README.md", "# programs\n"},
                                   {"echo/echo.vesk", "S app core echo\n"},
                                   {"kit/frames/01.json", "{}"}};

EmbeddedTree fixture_programs() {
  auto tree = embedded_vesk_programs();
  tree.files = kFiles;
  return tree;
}

EmbeddedTree fixture_overlays() {
  auto tree = intelligence_overlays();
  tree.files = std::span(kFiles).first(1);
  return tree;
}

// Sets a variable of the process's environment map for one test.
class ScopedSwitch {
 public:
  ScopedSwitch(std::string name, std::string value) : name_(std::move(name)) {
    base::process_env().set(name_, std::move(value));
  }
  ~ScopedSwitch() { base::process_env().remove(name_); }

 private:
  std::string name_;
};

TEST(LibraryFiles, EmbeddedTreesAreMirroredAndOnlyChangedFilesWrittenAgain) {
  testing::TestHome home;
  base::LogCapture capture;
  auto programs = materialize_embedded_programs(home.path(), fixture_programs());
  ASSERT_TRUE(programs) << programs.error().text();
  EXPECT_EQ(*programs, 3u);
  EXPECT_EQ(home.read("vesk-library/velmiros-programs/echo/echo.vesk"), "S app core echo\n");
  EXPECT_EQ(home.read("vesk-library/velmiros-programs/kit/frames/01.json"), "{}");
  EXPECT_TRUE(home.read("vesk-library/velmiros-programs/.embedded-revision.txt")
                  .starts_with("7\nEmbedded VelmirOS VESK programs (see "));
  auto overlays = materialize_intelligence_overlays(home.path(), fixture_overlays());
  ASSERT_TRUE(overlays) << overlays.error().text();
  EXPECT_EQ(*overlays, 1u);
  EXPECT_EQ(home.read("vesk-library/intelligence/.velmiros-intelligence-overlays-revision.txt"),
            "1\nEmbedded overlays (velmiros-kernel vesk_intelligence_overlays).\n");
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "Materialized embedded VESK programs"));
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "Materialized VESK intelligence overlays"));

  // Nothing changed: nothing written and nothing said, but the revision file is rewritten.
  capture.clear();
  std::filesystem::remove(home.path() / "vesk-library/velmiros-programs/.embedded-revision.txt");
  EXPECT_EQ(materialize_embedded_programs(home.path(), fixture_programs()), 0u);
  EXPECT_EQ(materialize_intelligence_overlays(home.path(), fixture_overlays()), 0u);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(std::filesystem::exists(home.path() /
                                      "vesk-library/velmiros-programs/.embedded-revision.txt"));

  // A local edit of a mirrored file is put back; a file of the user's own is left alone.
  home.write("vesk-library/velmiros-programs/echo/echo.vesk", "S app core mine\n");
  home.write("vesk-library/velmiros-programs/echo/notes.txt", "mine");
  EXPECT_EQ(materialize_embedded_programs(home.path(), fixture_programs()), 1u);
  EXPECT_EQ(home.read("vesk-library/velmiros-programs/echo/echo.vesk"), "S app core echo\n");
  EXPECT_EQ(home.read("vesk-library/velmiros-programs/echo/notes.txt"), "mine");
}

TEST(LibraryFiles, SkipSwitchesAreOnForOneOrTrueInAnyCase) {
  struct Case {
    const char* value;
    bool skipped;
  };
  for (const auto& c : {Case{"TRUE", true}, Case{"1", true}, Case{"yes", false}, Case{"0", false},
                        Case{" true", false}}) {
    SCOPED_TRACE(c.value);
    testing::TestHome home;
    ScopedSwitch programs("VELMIROS_SKIP_EMBEDDED_VESK_PROGRAMS", c.value);
    ScopedSwitch overlays("VELMIROS_SKIP_INTELLIGENCE_OVERLAYS", c.value);
    EXPECT_EQ(materialize_embedded_programs(home.path(), fixture_programs()), c.skipped ? 0u : 3u);
    EXPECT_EQ(materialize_intelligence_overlays(home.path(), fixture_overlays()),
              c.skipped ? 0u : 1u);
    EXPECT_EQ(std::filesystem::exists(home.path() / "vesk-library"), !c.skipped);
  }
}

// The first file that cannot be written ends the run: the files before it stay and the
// revision file is not written.
TEST(LibraryFiles, AFileThatCannotBeWrittenEndsTheRunBeforeTheRevisionFile) {
  testing::TestHome home;
  std::filesystem::create_directories(home.path() /
                                      "vesk-library/velmiros-programs/echo/echo.vesk");
  auto refused = materialize_embedded_programs(home.path(), fixture_programs());
  ASSERT_FALSE(refused);
  const auto target = embedded_programs_dir(home.path()) / "echo" / "echo.vesk";
  EXPECT_TRUE(refused.error().text().starts_with("write " + target.string() + ": "))
      << refused.error().text();
  EXPECT_EQ(refused.error().kind, VeskLibraryErrorKind::Io);
  EXPECT_EQ(home.read("vesk-library/velmiros-programs/README.md"), "# programs\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "vesk-library/velmiros-programs/kit"));
  EXPECT_FALSE(std::filesystem::exists(home.path() /
                                       "vesk-library/velmiros-programs/.embedded-revision.txt"));

  // A file where a folder must be: "create " and the folder.
  testing::TestHome other;
  other.write("vesk-library/velmiros-programs/kit", "a file");
  auto blocked = materialize_embedded_programs(other.path(), fixture_programs());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with(
      "create " + (embedded_programs_dir(other.path()) / "kit" / "frames").string() + ": "))
      << blocked.error().text();
}

TEST(LibraryFiles, PointerFiles) {
  testing::TestHome home;
  ASSERT_TRUE(write_library_pointer_files(home.path()));
  const std::string readme = home.read("vesk-library/README.md");
  EXPECT_EQ(readme.size(), 375u);
  EXPECT_TRUE(readme.starts_with("# VESK library (VelmirOS)\n\n"));
  EXPECT_EQ(home.read("vesk-library/.embedded-revision.txt"), kEmbeddedRevisionFallback);

  home.write("vesk-library/README.md", "mine");
  home.write("vesk-library/velmiros-programs/.embedded-revision.txt", "8\nnewer\n");
  ASSERT_TRUE(write_library_pointer_files(home.path()));
  EXPECT_EQ(home.read("vesk-library/README.md"), "mine");
  EXPECT_EQ(home.read("vesk-library/.embedded-revision.txt"), "8\nnewer\n");

  std::filesystem::remove(home.path() / "vesk-library" / "README.md");
  home.write("vesk-library/velmiros-programs/.embedded-revision.txt", "\xff\n");
  auto refused = write_library_pointer_files(home.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "read " + (embedded_programs_dir(home.path()) / ".embedded-revision.txt").string() + ": "))
      << refused.error().text();
  EXPECT_EQ(home.read("vesk-library/README.md").size(), 375u);  // written before the failure
}

TEST(LibraryFiles, TheCliFoundInTheDesktopsEnvironmentIsCachedResolvedForTheNextLookup) {
  if (base::process_env().get("VELMIROS_VESK_BIN") ||
      base::process_env().get("VELMIROS_VESK_VENV_PYTHON")) {
    GTEST_SKIP() << "the environment names a CLI of its own";
  }
  testing::TestHome home;
  const auto real = home.write("tools/vesk-real", "#!/bin/sh\n");
  std::filesystem::create_directories(home.path() / "vesk/venv/bin");
  std::filesystem::create_symlink(real, home.path() / "vesk/venv/bin/vesk");
  EXPECT_EQ(locate_vesk_cli(home.path(), std::nullopt),
            (home.path() / "vesk/venv/bin/vesk").string());
  const std::string resolved = std::filesystem::canonical(real).string();
  EXPECT_EQ(home.read(".velmiros-vesk-bin"), resolved + "\n");
  EXPECT_EQ(locate_vesk_cli(home.path(), std::nullopt), resolved);
}

// The desktop keeps its environment in its application data folder; that one is asked before
// the home's, the same order in which the installer and the snapshot look for it.
TEST(LibraryFiles, TheDesktopsApplicationDataEnvironmentComesBeforeTheHomes) {
  if (base::process_env().get("VELMIROS_VESK_BIN") ||
      base::process_env().get("VELMIROS_VESK_VENV_PYTHON")) {
    GTEST_SKIP() << "the environment names a CLI of its own";
  }
  testing::TestHome home;
  const auto before = base::process_env().get("APPDATA");
  const auto app_data = home.path() / "roaming";
  const auto desktop_cli = home.write("roaming/VelmirOS/vesk/venv/bin/vesk", "#!/bin/sh\n");
  home.write("vesk/venv/bin/vesk", "#!/bin/sh\n");
  base::process_env().set("APPDATA", app_data.string());
  const auto found = locate_vesk_cli(home.path(), std::nullopt);
  if (before) {
    base::process_env().set("APPDATA", *before);
  } else {
    base::process_env().remove("APPDATA");
  }
  EXPECT_EQ(found, desktop_cli.string());
}

}  // namespace
}  // namespace velmiros::kernel
