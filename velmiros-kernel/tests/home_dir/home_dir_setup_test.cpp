// Putting the home directory in place at start-up, over a table of environments and folder
// layouts: the folder chosen afterwards, and what was moved, created and logged.
#include "velmiros/kernel/home_dir/home_dir_setup.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;
using base::LogLevel;
using types::HomeEnvironment;
using types::kNoUserHomeMessage;

// The home as the kernel finds it at start-up: put in place, then chosen.
std::expected<fs::path, types::HomeDirError> prepared_home(const HomeEnvironment& env) {
  // This must come first: the choice depends on which folders exist, and this call may move or
  // create them. Its outcome is seen through the folder chosen and the log.
  prepare_home_dir(env);
  return types::velmiros_home_dir(env);
}

void make_file(const fs::path& path) {
  // The stream doesn't create folders and its failure goes unreported, so the parent folder must
  // exist already.
  std::ofstream(path) << "x";
}

// The messages are compared whole, arrow included, so a change of wording in the kernel must be
// repeated here.
constexpr std::string_view kMigrated = "Migrated ~/.marlquin \u2192 ~/.velmiros";
constexpr std::string_view kCreated = "Created ~/.velmiros data directory";
constexpr std::string_view kRenameFailed =
    "Could not rename ~/.marlquin to ~/.velmiros; using legacy ~/.marlquin";

TEST(HomeDirSetup, TableOfEnvironments) {
  struct Case {
    std::string_view name;
    // nullopt is an unset variable and "" one that is set but empty. The two differ: "" is itself
    // the chosen home, and /other is then ignored.
    std::optional<std::string> velmiros_home;
    std::optional<std::string> marlquin_home;
    std::function<void(const fs::path&)> layout;  // prepares the user home folder
    std::string expected;                         // relative to the user home when it starts "~"
    std::string_view logged;                      // the one message logged, if any
    LogLevel level = LogLevel::info;
  };
  auto none = [](const fs::path&) {};
  // A chosen home comes back exactly as written: "rel/~x/ " keeps its tilde and its trailing space
  // and isn't made absolute. The invalid values fail in different ways: \xff occurs nowhere in
  // UTF-8, \xc3 lacks its second byte, and \xed\xa0\x80 encodes a surrogate.
  const Case cases[] = {
      {"chosen home as written", "rel/~x/ ", std::nullopt, none, "rel/~x/ ", ""},
      {"empty chosen home", "", "/other", none, "", ""},
      {"former variable", std::nullopt, "/legacy/home", none, "/legacy/home", ""},
      {"invalid UTF-8 counts as unset", "/bad\xff", "/fallback", none, "/fallback", ""},
      {"both invalid: default applies", "\xc3", "\xed\xa0\x80", none, "~/.velmiros", kCreated},
      {"first start creates the home", std::nullopt, std::nullopt, none, "~/.velmiros", kCreated},
      {"legacy home is moved", std::nullopt, std::nullopt,
       [](const fs::path& h) {
         // With a file inside, the legacy folder isn't empty when it is moved.
         fs::create_directory(h / ".marlquin");
         make_file(h / ".marlquin" / "config.toml");
       },
       "~/.velmiros", kMigrated},
      {"both present: current wins, nothing logged", std::nullopt, std::nullopt,
       [](const fs::path& h) {
         fs::create_directory(h / ".velmiros");
         fs::create_directory(h / ".marlquin");
       },
       "~/.velmiros", ""},
      {"plain file in the way of the rename", std::nullopt, std::nullopt,
       [](const fs::path& h) {
         // A directory can't be renamed onto a plain file, so the legacy folder stays in use, with
         // a warning. In the next case the same file blocks the creation and there is no legacy
         // folder: the answer is still ~/.marlquin, this time without a message.
         make_file(h / ".velmiros");
         fs::create_directory(h / ".marlquin");
       },
       "~/.marlquin", kRenameFailed, LogLevel::warn},
      {"plain file in the way of the creation", std::nullopt, std::nullopt,
       [](const fs::path& h) { make_file(h / ".velmiros"); }, "~/.marlquin", ""},
      {"link to a directory is the home", std::nullopt, std::nullopt,
       [](const fs::path& h) {
         // The link is followed, so the home counts as present and nothing is created or logged.
         fs::create_directory(h / "elsewhere");
         fs::create_directory_symlink(h / "elsewhere", h / ".velmiros");
       },
       "~/.velmiros", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, as one case's moved or created home would change the
    // next one's result.
    test_support::TestDir home;
    c.layout(home.path());
    base::LogCapture capture;
    auto result = prepared_home({c.velmiros_home, c.marlquin_home, home.path().string()});
    ASSERT_TRUE(result) << result.error().message;
    // "~/.velmiros" loses its first two characters and becomes home / ".velmiros". The slash has
    // to go too: joining a path that starts with "/" would discard the home folder. Other values,
    // such as "/legacy/home", are compared as they stand.
    fs::path expected =
        c.expected.starts_with("~/") ? home.path() / c.expected.substr(2) : fs::path(c.expected);
    EXPECT_EQ(*result, expected);

    auto records = capture.records();
    if (c.logged.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.logged);
      EXPECT_EQ(records[0].level, c.level);
      EXPECT_EQ(records[0].target, kHomeDirLogTarget);
      // The rename warning carries one field beside its message; the info messages carry none.
      EXPECT_EQ(records[0].fields.size(), c.level == LogLevel::warn ? 1u : 0u);
    }
  }
}

TEST(HomeDirSetup, ChosenHomeIsNeitherMovedNorCreated) {
  test_support::TestDir home;
  fs::create_directory(home.path() / ".marlquin");
  // The empty string counts as a chosen home, so the legacy folder stays where it is even though
  // it would otherwise be moved.
  auto result = prepared_home({"", std::nullopt, home.path().string()});
  ASSERT_TRUE(result);
  EXPECT_TRUE(fs::is_directory(home.path() / ".marlquin"));
  EXPECT_FALSE(fs::exists(home.path() / ".velmiros"));
}

TEST(HomeDirSetup, MovedHomeKeepsItsContentsAndLaterCallsAreQuiet) {
  test_support::TestDir home;
  fs::create_directory(home.path() / ".marlquin");
  make_file(home.path() / ".marlquin" / "secrets.env");
  const HomeEnvironment env{std::nullopt, std::nullopt, home.path().string()};
  ASSERT_TRUE(prepared_home(env));
  EXPECT_TRUE(fs::exists(home.path() / ".velmiros" / "secrets.env"));
  EXPECT_FALSE(fs::exists(home.path() / ".marlquin"));

  // Capturing starts after the first call, whose migration message is expected and would spoil the
  // check for silence.
  base::LogCapture capture;
  EXPECT_EQ(prepared_home(env), home.path() / ".velmiros");
  EXPECT_TRUE(capture.records().empty());
}

TEST(HomeDirSetup, CreatedHomeIsPrivateToItsOwner) {
  test_support::TestDir home;
  // "new" doesn't exist yet, so the folder above the home has to be created as well.
  auto result = prepared_home({std::nullopt, std::nullopt, (home.path() / "new").string()});
  ASSERT_TRUE(result);
  struct stat info {};
  ASSERT_EQ(::stat(result->c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: everything
  // for the owner, nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(HomeDirSetup, FailedRenameIsWarnedAboutOnEveryCall) {
  test_support::TestDir home;
  make_file(home.path() / ".velmiros");
  fs::create_directory(home.path() / ".marlquin");
  const HomeEnvironment env{std::nullopt, std::nullopt, home.path().string()};
  base::LogCapture capture;
  // The failed attempt changes nothing on disk, so the second call meets the same layout, gives
  // the same answer and warns again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(prepared_home(env), home.path() / ".marlquin");
  EXPECT_EQ(capture.records().size(), 2u);
  EXPECT_FALSE(resolve_home_dir(home.path()));
}

TEST(HomeDirSetup, NoUserHomeIsAnErrorNotATemporaryFolder) {
  // Unset, empty and relative user homes end in the same error; a relative one would depend on the
  // working directory.
  for (std::optional<std::string> user_home :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/home")}) {
    auto result = prepared_home({std::nullopt, std::nullopt, user_home});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kNoUserHomeMessage);
  }
  // A chosen home needs no user home folder.
  EXPECT_EQ(prepared_home({"/srv/velmiros", std::nullopt, std::nullopt}),
            fs::path("/srv/velmiros"));
}

}  // namespace
}  // namespace velmiros::kernel
