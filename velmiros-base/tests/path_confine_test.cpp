/*
 * Checks confine_path against a real folder tree built fresh for each fixture test, with one link
 * that leads out of the root and one that stays inside. Accepted names are compared with the full
 * resolved path, refused ones with their error kind. The is_within checks at the end work on bare
 * paths and need no files.
 */
#include "velmiros/base/path_confine.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::base {
namespace {

namespace fs = std::filesystem;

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
    // The expected paths are built from root_, so it has to be link-free like the results they are
    // compared with. canonical needs an existing path, hence its place after the folders are made.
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
  // The explicit length 18 counts 10 bytes of name, the NUL and 7 bytes after it; without it the
  // view would end at the NUL and look like a valid name.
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
  EXPECT_EQ(confine_path(root_ / "absent", "x").error().kind, PathErrorKind::bad_root);
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b/", "/a/b/c"));
  // "/a/b" is a text prefix of "/a/bc" but not a parent of it.
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within("/a/b", "/a"));
}

}  // namespace
}  // namespace velmiros::base
