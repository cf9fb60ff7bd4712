// Choosing the home directory: it only looks at the file system.
#include "velmiros/types/config/home_dir.hpp"

#include <gtest/gtest.h>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::types {
namespace {

namespace fs = std::filesystem;

TEST(HomeDir, ChoosingMovesAndCreatesNothing) {
  test_support::TestDir home;
  const HomeEnvironment env{std::nullopt, std::nullopt, home.path().string()};
  // Neither folder there: the former location, which start-up would have replaced.
  EXPECT_EQ(velmiros_home_dir(env), home.path() / ".marlquin");
  EXPECT_TRUE(fs::is_empty(home.path()));

  fs::create_directory(home.path() / ".marlquin");
  EXPECT_EQ(velmiros_home_dir(env), home.path() / ".marlquin");
  EXPECT_FALSE(fs::exists(home.path() / ".velmiros"));

  fs::create_directory(home.path() / ".velmiros");
  EXPECT_EQ(velmiros_home_dir(env), home.path() / ".velmiros");
}

TEST(HomeDir, DefaultBaseOnlyWithoutAChosenHome) {
  EXPECT_EQ(default_home_base({std::nullopt, std::nullopt, "/home/ana"}), fs::path("/home/ana"));
  EXPECT_EQ(default_home_base({"/srv/v", std::nullopt, "/home/ana"}), std::nullopt);
  EXPECT_EQ(default_home_base({std::nullopt, "/srv/m", "/home/ana"}), std::nullopt);
  // An invalid chosen value counts as unset.
  EXPECT_EQ(default_home_base({"/bad\xff", std::nullopt, "/home/ana"}), fs::path("/home/ana"));
  EXPECT_EQ(default_home_base({std::nullopt, std::nullopt, "relative"}), std::nullopt);
}

}  // namespace
}  // namespace velmiros::types
