// The gateway's change-aware writer: first write, an unchanged second call that touches
// nothing, a hash file with a line end, a changed character, and the hash of nothing.
#include "velmiros/kernel/whatsapp_gateway/gateway_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kernel_test_support.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(GatewayFiles, WritesOnlyWhatChanged) {
  testing::TestHome home;
  const auto dir = whatsapp_gateway_dir(home.path());
  EXPECT_EQ(dir, home.path() / "whatsapp-gateway");
  fs::create_directories(dir);
  const auto index = dir / "index.js";
  EXPECT_EQ(hash_file_of(index), dir / "index.hash");
  EXPECT_EQ(hash_file_of(dir / "LICENSE"), dir / "LICENSE.hash");

  ASSERT_EQ(write_if_changed(index, "console.log(1)"), true);
  EXPECT_EQ(read_all(index), "console.log(1)");
  EXPECT_EQ(read_all(dir / "index.hash"), content_hash_text("console.log(1)"));
  const auto written_at = fs::last_write_time(index);
  const auto hashed_at = fs::last_write_time(dir / "index.hash");

  EXPECT_EQ(write_if_changed(index, "console.log(1)"), false);
  EXPECT_EQ(fs::last_write_time(index), written_at);
  EXPECT_EQ(fs::last_write_time(dir / "index.hash"), hashed_at);

  // A line end after the digits still counts as current; the target is never read.
  std::ofstream(dir / "index.hash") << content_hash_text("console.log(1)") << "\n";
  std::ofstream(index) << "edited by hand";
  EXPECT_EQ(write_if_changed(index, "console.log(1)"), false);
  EXPECT_EQ(read_all(index), "edited by hand");

  EXPECT_EQ(write_if_changed(index, "console.log(2)"), true);
  EXPECT_EQ(read_all(index), "console.log(2)");
  EXPECT_EQ(content_hash_text(""), "cbf29ce484222325");
  EXPECT_EQ(content_hash_text("a"), "af63dc4c8601ec8c");

  // A failing write is returned.
  EXPECT_FALSE(write_if_changed(home.path() / "missing" / "x.js", "x"));
}

}  // namespace
}  // namespace velmiros::kernel
