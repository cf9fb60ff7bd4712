// The daemon lifecycle record: counting boots and clean stops, and reading damaged files.
#include "velmiros/desktop/daemon_lifecycle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "process_helpers.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

using testing::file_text;

TEST(DaemonLifecycle, BootsAndStopsAreCounted) {
  test_support::TestDir home;
  EXPECT_TRUE(record_daemon_boot(home.path()));
  EXPECT_EQ(file_text(daemon_lifecycle_path(home.path())),
            "{\n  \"last_clean_shutdown\": false,\n  \"total_boots\": 1,\n  \"unclean_boots\": 0,\n"
            "  \"clean_shutdowns_recorded\": 0\n}");
  record_clean_shutdown(home.path());
  EXPECT_TRUE(record_daemon_boot(home.path()));
  EXPECT_EQ(read_daemon_lifecycle(home.path()), (DaemonLifecycle{2, 0, 1, false}));
  // The second run ends without a clean stop: the next boot is unclean.
  EXPECT_FALSE(record_daemon_boot(home.path()));
  EXPECT_EQ(read_daemon_lifecycle(home.path()), (DaemonLifecycle{3, 1, 1, false}));
  EXPECT_FALSE(
      std::filesystem::exists(home.path() / "product_telemetry/daemon_lifecycle.json.tmp"));
}

TEST(DaemonLifecycle, ParsingRules) {
  struct Case {
    std::string text;
    std::optional<DaemonLifecycle> expected;
  };
  const Case cases[] = {
      {R"({"total_boots": 7})", DaemonLifecycle{7, 0, 0, std::nullopt}},
      {R"({"extra": [1], "unclean_boots": 2, "last_clean_shutdown": null})",
       DaemonLifecycle{0, 2, 0, std::nullopt}},
      {R"({"total_boots": 1, "total_boots": 2})", std::nullopt},
      {R"({"total_boots": 1} x)", std::nullopt},
      {R"({"total_boots": -1})", std::nullopt},
      {R"({"total_boots": 1.5})", std::nullopt},
      {R"({"total_boots": "1"})", std::nullopt},
      {R"({"last_clean_shutdown": 1})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_daemon_lifecycle(c.text), c.expected) << c.text;
}

TEST(DaemonLifecycle, DamagedFileRestartsAndCountersSaturate) {
  test_support::TestDir home;
  std::filesystem::create_directories(home.path() / "product_telemetry");
  std::ofstream(daemon_lifecycle_path(home.path())) << "{\"total_boots\": 5, \"total_boots\": 6}";
  EXPECT_EQ(read_daemon_lifecycle(home.path()), DaemonLifecycle{});
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(record_daemon_lifecycle(home.path(), {kMax, kMax, kMax, false}));
  EXPECT_FALSE(record_daemon_boot(home.path()));
  record_clean_shutdown(home.path());
  EXPECT_EQ(read_daemon_lifecycle(home.path()), (DaemonLifecycle{kMax, kMax, kMax, true}));
}

}  // namespace
}  // namespace velmiros::desktop
