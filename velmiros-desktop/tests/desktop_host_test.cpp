// What the commands read of their host: the autostart entry's quoting and the preferences'
// timestamps.
#include "velmiros/desktop/desktop_host.hpp"

#include <gtest/gtest.h>

#include "process_helpers.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

using testing::file_text;

TEST(AutostartEntry, ExecQuotingOfSpecialCharacters) {
  test_support::TestDir dir;
  Autostart autostart(dir.path() / "a.desktop", "/x/a\"b$c`d\\e");
  ASSERT_TRUE(autostart.enable());
  EXPECT_NE(file_text(dir.path() / "a.desktop")
                .find("Exec=\"/x/a\\\\\"b\\\\$c\\\\`d\\\\\\e\" --minimized\n"),
            std::string::npos)
      << file_text(dir.path() / "a.desktop");
}

TEST(PrefsTimestamp, ShortestExactFraction) {
  using namespace std::chrono;
  auto at = [](long long nanos) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(1766120000) + nanoseconds(nanos)));
  };
  EXPECT_EQ(prefs_timestamp(at(0)), "2025-12-19T04:53:20+00:00");
  EXPECT_EQ(prefs_timestamp(at(120'000'000)), "2025-12-19T04:53:20.120+00:00");
  EXPECT_EQ(prefs_timestamp(at(120'500'000)), "2025-12-19T04:53:20.120500+00:00");
  EXPECT_EQ(prefs_timestamp(at(120'500'100)), "2025-12-19T04:53:20.120500100+00:00");
}

}  // namespace
}  // namespace velmiros::desktop
