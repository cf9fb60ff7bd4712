// The library's pointer files: the README written once and then left alone, the revision copy
// following the programs' revision file or the fallback, and an unreadable revision file.
#include "velmiros/kernel/vesk_library/library_files.hpp"

#include <gtest/gtest.h>

#include "kernel_test_support.hpp"

namespace velmiros::kernel {
namespace {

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
  EXPECT_TRUE(refused.error().starts_with(
      "read " + (embedded_programs_dir(home.path()) / ".embedded-revision.txt").string() + ": "))
      << refused.error();
  EXPECT_EQ(home.read("vesk-library/README.md").size(), 375u);  // written before the failure
}

}  // namespace
}  // namespace velmiros::kernel
