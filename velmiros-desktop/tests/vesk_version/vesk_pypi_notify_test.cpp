// One cycle of the desktop's package task with the version check, the upgrade and the
// notifications played by the test: what is upgraded, what is announced (once per release),
// the state file's written form and its unreadable or unwritable cases; and the start switch.
#include "velmiros/desktop/vesk_version/vesk_pypi_notify.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

using Notice = std::pair<std::string, std::string>;

// Plays every outside part of a cycle from members: tests set report_, outcome_ and
// upgrade_throws_, run a cycle, then read the counters and shown_. Between cycles the code under
// test can remember a release only through the state file in dir_.
class VeskPypiNotify : public ::testing::Test {
 protected:
  // The callbacks read the members when they are called, so a change made between two cycles takes
  // effect in the next one.
  VeskPypiTaskHost host() {
    return {.app_data_dir = dir_.path() / "appdata",
            .check = [this] { return report_; },
            .upgrade =
                [this] {
                  // Counted before the throw, so a run that throws is included in upgrades_.
                  ++upgrades_;
                  if (upgrade_throws_) throw std::runtime_error("pool gone");
                  return outcome_;
                },
            .after_upgrade = [this] { ++after_upgrades_; },
            .notify = [this](std::string title,
                             std::string body) { shown_.emplace_back(title, body); }};
  }

  // Always marks an upgrade as available over 1.3.0, whatever version is passed in.
  static VeskVersionReport newer(std::string latest) {
    return {.installed_version = "1.3.0",
            .pypi_latest_version = std::move(latest),
            .upgrade_available = true};
  }

  test_support::TestDir dir_;
  VeskVersionReport report_ = newer("1.4.0");
  kernel::AutoPipUpgrade outcome_ = kernel::AutoPipUpgrade::Applied;
  bool upgrade_throws_ = false;
  int upgrades_ = 0;
  int after_upgrades_ = 0;
  std::vector<Notice> shown_;
};

TEST_F(VeskPypiNotify, AnAppliedUpgradeIsAnnouncedOnceAndRemembered) {
  EXPECT_EQ(run_vesk_pypi_notify_cycle(host()),
            Notice("VESK updated", "Installed veskcode v1.4.0 (was v1.3.0). MCP tools refreshed."));
  EXPECT_EQ(after_upgrades_, 1);
  // The test never creates the appdata folder, so the cycle has to make it before it writes the
  // state.
  EXPECT_EQ(read_text(dir_.path() / "appdata" / "vesk_pypi_notify_state.json"),
            "{\n  \"last_notified_pypi_version\": \"1.4.0\"\n}");
  // The same release again (its upgrade failing this time): nothing more is shown.
  outcome_ = kernel::AutoPipUpgrade::Failed;
  // The state file already names 1.4.0, which silences the "update available" notice a failed
  // upgrade would otherwise bring.
  EXPECT_EQ(run_vesk_pypi_notify_cycle(host()), std::nullopt);
  EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(VeskPypiNotify, AnUpgradeThatDidNotApplyAnnouncesEachNewReleaseOnce) {
  outcome_ = kernel::AutoPipUpgrade::NothingDone;
  const Notice available{"VESK update available",
                         "PyPI has veskcode v1.4.0 (you have v1.3.0). Auto-upgrade will retry "
                         "hourly."};
  EXPECT_EQ(run_vesk_pypi_notify_cycle(host()), available);
  EXPECT_EQ(run_vesk_pypi_notify_cycle(host()), std::nullopt);
  // 1.5.0 differs from the remembered 1.4.0, so it is announced although an earlier release
  // already was.
  report_ = newer("1.5.0");
  upgrade_throws_ = true;  // a failed upgrade run counts as not applied
  EXPECT_EQ(run_vesk_pypi_notify_cycle(host())->first, "VESK update available");
  // Three cycles, three attempts: the second one showed nothing but still tried the upgrade.
  // Remembering a release silences the notice, not the retry.
  EXPECT_EQ(upgrades_, 3);
  EXPECT_EQ(after_upgrades_, 0);
}

// Both versions must be known and an upgrade available. The "not installed" case has the flag set
// but no installed version, so the flag alone is not enough.
TEST_F(VeskPypiNotify, NothingIsUpgradedOrShownWithoutAComparableNewerRelease) {
  struct Case {
    const char* name;
    VeskVersionReport report;
  } cases[] = {
      {"index failed", {.installed_version = "1.3.0", .pypi_error = "PyPI HTTP 204"}},
      {"not installed", {.pypi_latest_version = "1.4.0", .upgrade_available = true}},
      {"current", {.installed_version = "1.4.0", .pypi_latest_version = "1.4.0"}},
      {"no venv", {}},
  };
  for (const auto& c : cases) {
    report_ = c.report;
    EXPECT_EQ(run_vesk_pypi_notify_cycle(host()), std::nullopt) << c.name;
  }
  // Checked after the loop, so it covers the cases together: the upgrade is not even tried in one
  // of them.
  EXPECT_EQ(upgrades_, 0);
  EXPECT_TRUE(shown_.empty());
}

TEST_F(VeskPypiNotify, AnUnreadableStateIsNeverNotifiedAndAnUnwritableOneNotifiesAgain) {
  const auto file = dir_.path() / "appdata" / "vesk_pypi_notify_state.json";
  fs::create_directories(file.parent_path());
  // Three ways to have no usable version: the field missing, text that is no JSON, and a number
  // where a string belongs. Each loads as never notified, so the cycle announces 1.4.0 and
  // replaces the file with a proper one.
  for (const char* text : {"{}", "not json", "{\"last_notified_pypi_version\": 140}"}) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the load below.
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(load_vesk_pypi_notify_state(file.parent_path()).last_notified_pypi_version,
              std::nullopt)
        << text;
    shown_.clear();
    ASSERT_TRUE(run_vesk_pypi_notify_cycle(host())) << text;
    EXPECT_EQ(read_text(file), "{\n  \"last_notified_pypi_version\": \"1.4.0\"\n}") << text;
  }
  // An empty state is written with an explicit null, not as an empty object.
  ASSERT_TRUE(save_vesk_pypi_notify_state(file.parent_path(), {}));
  EXPECT_EQ(read_text(file), "{\n  \"last_notified_pypi_version\": null\n}");

  // The state's place is a folder: every cycle shows the release again.
  fs::remove(file);
  // A folder at the file's path can be neither read nor written as a state, so 1.4.0 is never
  // remembered. The file has to be removed first, or the folder could not be created in its place.
  fs::create_directories(file);
  shown_.clear();
  EXPECT_TRUE(run_vesk_pypi_notify_cycle(host()));
  EXPECT_TRUE(run_vesk_pypi_notify_cycle(host()));
  EXPECT_EQ(shown_.size(), 2u);
}

// The value is compared whole and untrimmed, with letter case ignored for "false": "FALSE" stops
// the task, while "0 " and " false" do not. Unset and empty both let it start.
TEST(VeskPypiNotifySwitch, OnlyAWhole0OrFalseKeepsTheTaskFromStarting) {
  struct Case {
    std::optional<std::string> value;
    bool wanted;
  } cases[] = {{std::nullopt, true}, {"0", false}, {"FALSE", false}, {"false", false},
               {"no", true},         {"", true},   {"0 ", true},     {" false", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(vesk_pypi_notify_wanted(c.value), c.wanted) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace velmiros::desktop
