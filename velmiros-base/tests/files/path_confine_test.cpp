// Path confinement under a root in a temporary folder: paths admitted after links are followed,
// escapes refused, links to nothing yet, and writers that open beneath the root.
#include "velmiros/base/files/path_confine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::base {
namespace {

namespace fs = std::filesystem;

// Each test gets a root with a sibling folder "secret" holding a real file, so an escape that is
// not refused would reach something that exists. One link leads out of the root ("escape") and one
// leads back into it ("inner").
class PathConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    fs::create_directories(root_ / "docs");
    fs::create_directories(dir_.path() / "secret");
    std::ofstream(dir_.path() / "secret" / "key") << "k";
    std::ofstream(root_ / "docs" / "a.txt") << "a";
    fs::create_directory_symlink(dir_.path() / "secret", root_ / "escape");
    fs::create_directory_symlink(root_ / "docs", root_ / "inner");
    // The tests build their expected paths from root_ and compare them with paths whose links were
    // followed, so a temporary folder that is itself reached by a link would break the comparison.
    // This has to come after the folders are made, because canonical fails on a path that does not
    // exist.
    root_ = fs::canonical(root_);
  }

  test_support::TestDir dir_;
  fs::path root_;
};

TEST_F(PathConfineTest, AdmitsPathsThatStayInsideAfterLinksAreFollowed) {
  struct Case {
    std::string_view given;
    fs::path expected;
  };
  // A path need not exist to be admitted: nothing below "new" has been created. The last case
  // holds because a backslash and a colon are ordinary characters in a POSIX file name.
  const Case cases[] = {
      {"docs/a.txt", root_ / "docs" / "a.txt"},
      {"docs/../docs/./a.txt", root_ / "docs" / "a.txt"},
      {"inner/a.txt", root_ / "docs" / "a.txt"},  // a link that stays inside
      {"new/dir/file.json", root_ / "new" / "dir" / "file.json"},
      {".", root_},
      {"C:\\evil", root_ / "C:\\evil"},  // a plain file name here
  };
  for (const auto& c : cases) {
    auto confined = confine_path(root_, c.given);
    ASSERT_TRUE(confined) << c.given;
    EXPECT_EQ(*confined, c.expected) << c.given;
  }
}

TEST_F(PathConfineTest, RefusesEscapes) {
  struct Case {
    std::string_view given;
    PathErrorKind kind;
  };
  // The NUL case passes its length, 10 for "docs/a.txt", 1 for the NUL and 7 for "../../x",
  // because a view built without one would stop at the NUL and test the admissible "docs/a.txt".
  const Case cases[] = {
      {"", PathErrorKind::empty},
      {std::string_view("docs/a.txt\0../../x", 18), PathErrorKind::contains_nul},
      {"/etc/passwd", PathErrorKind::absolute},
      {"../secret/key", PathErrorKind::outside_root},
      {"docs/../../secret", PathErrorKind::outside_root},
      {"escape/key", PathErrorKind::outside_root},
      {"escape", PathErrorKind::outside_root},
      {"missing/../escape/key", PathErrorKind::outside_root},  // ".." onto a link
      {"escape/not-yet-created", PathErrorKind::outside_root},
  };
  for (const auto& c : cases) {
    auto confined = confine_path(root_, c.given);
    ASSERT_FALSE(confined) << c.given;
    EXPECT_EQ(confined.error().kind, c.kind) << c.given;
  }
  // The root itself has to exist; a missing one has its own error even when the path under it is
  // harmless.
  EXPECT_EQ(confine_path(root_ / "absent", "x").error().kind, PathErrorKind::bad_root);
}

TEST_F(PathConfineTest, RefusesLinksWhoseTargetDoesNotExistYet) {
  // This folder is deliberately not created, so the links into it have no target.
  const fs::path outside = dir_.path() / "outside";
  fs::create_symlink(outside / "made-later.txt", root_ / "absolute");
  fs::create_symlink("../outside/made-later.txt", root_ / "relative");
  fs::create_symlink("absolute", root_ / "chained");
  fs::create_directory_symlink(outside, root_ / "missing-folder");
  // The target would lie inside the root, yet the link is refused like the others: what decides is
  // that the target is missing, not where it would be.
  fs::create_symlink("docs/not-yet.txt", root_ / "inside-but-missing");
  struct Case {
    std::string_view given;
  };
  const Case cases[] = {{"absolute"},         {"relative"},
                        {"chained"},          {"missing-folder/file.txt"},
                        {"docs/../relative"}, {"inside-but-missing"}};
  for (const auto& c : cases) {
    auto confined = confine_path(root_, c.given);
    ASSERT_FALSE(confined) << c.given << " gave " << confined->string();
    EXPECT_EQ(confined.error().kind, PathErrorKind::dangling_link) << c.given;
    // O_CREAT is the flag that matters here, since a plain open with it follows a dangling link
    // and creates the target.
    auto opened = open_confined(root_, c.given, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_FALSE(opened) << c.given;
  }
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(PathConfineTest, WritersOpenBeneathTheRootWithNoGapToRace) {
  // A file is created and written inside the root, through a link that stays inside too.
  {
    // O_EXCL makes the open fail if the name already exists, so success means this call made the
    // file.
    auto created = open_confined(root_, "inner/new.txt", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(created) << static_cast<int>(created.error().kind);
    ASSERT_EQ(::write(created->fd(), "n", 1), 1);
  }
  EXPECT_TRUE(fs::exists(root_ / "docs" / "new.txt"));

  struct Case {
    std::string name;
    // Run by hand between the two calls, this gives the same interleaving on each run instead of
    // relying on threads to hit it.
    std::function<void()> swap;  // what changes between the check and the open
    std::string given;
  };
  const Case cases[] = {
      {"a folder replaced by an absolute link",
       [&] {
         // The real folder has to go first, because a link cannot be created over an existing
         // name.
         fs::remove_all(root_ / "swapped");
         fs::create_directory_symlink(dir_.path() / "secret", root_ / "swapped");
       },
       "swapped/key"},
      {"a folder replaced by a relative link",
       [&] {
         fs::remove_all(root_ / "swapped");
         fs::create_directory_symlink("../secret", root_ / "swapped");
       },
       "swapped/key"},
      {"a file replaced by a link",
       [&] {
         fs::remove(root_ / "docs" / "target.txt");
         fs::create_symlink(dir_.path() / "secret" / "key", root_ / "docs" / "target.txt");
       },
       "docs/target.txt"},
  };
  for (const auto& c : cases) {
    fs::create_directories(root_ / "swapped");
    std::ofstream(root_ / "swapped" / "key") << "mine";
    // This stream follows links. The case that turns docs/target.txt into a link to the secret has
    // to stay last, or the next round would write "mine" into the secret here and fail the final
    // check.
    std::ofstream(root_ / "docs" / "target.txt") << "mine";
    // The path is admitted before the swap, so the refusal below comes from the open itself and
    // not from an earlier check.
    ASSERT_TRUE(confine_path(root_, c.given)) << c.name;
    c.swap();
    // With O_TRUNC a wrongly followed link would empty the secret at the open, before anything is
    // written.
    auto opened = open_confined(root_, c.given, O_WRONLY | O_TRUNC);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, PathErrorKind::outside_root) << c.name;
    // remove_all deletes a link without touching its target. If the link stayed, the next round
    // would write its "mine" through it into the secret folder.
    fs::remove_all(root_ / "swapped");
  }
  // An open that got through in any round would have left this file empty, so the original "k"
  // shows that none did.
  std::ifstream key(dir_.path() / "secret" / "key");
  std::string kept;
  std::getline(key, kept);
  EXPECT_EQ(kept, "k");

  // Without O_CREAT a missing file inside the root is an ordinary open failure, and the system's
  // error code is passed on with it.
  auto missing = open_confined(root_, "docs/none.txt", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PathErrorKind::open_failed);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(open_confined(root_, "../secret/key", O_RDONLY).error().kind,
            PathErrorKind::outside_root);
}

// The first argument is the root. A path equal to it counts as within, a trailing slash on it
// makes no difference, and "/a/bc" is refused although its text begins with "/a/b".
TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within("/a/b", "/a"));
}

}  // namespace
}  // namespace velmiros::base
