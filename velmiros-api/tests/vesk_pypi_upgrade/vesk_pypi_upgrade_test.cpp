// The daemon's hourly runtime-package cycle against a stand-in index on loopback and a
// stand-in venv interpreter (a shell script that answers `pip show`, the requirement check
// and `pip install`, and notes each call), with the booted kernel's real MCP reconnect; and
// the switches that keep the task from starting.
#include "velmiros/api/vesk_pypi_upgrade/vesk_pypi_upgrade.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "booted_api.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/mcp/kernel_mcp.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class DaemonVeskUpgradeTest : public testing::BootedApiTest {
 protected:
  void SetUp() override {
    boot_kernel();
    venv_ = work_.path() / "home" / "vesk" / "venv";
    fs::create_directories(venv_ / "bin");
    std::ofstream(venv_ / "version") << "1.3.0";
    // `-m pip show`, `-m pip install` (reads its requirement line from the input) and `-c`
    // (the requirement check prints the project; the host installer's output is ignored).
    const auto python = venv_ / "bin" / "python";
    std::ofstream(python)
        << "#!/bin/sh\n"
           "dir=$(dirname \"$0\")/..\n"
           "case \"$1 $3\" in\n"
           "  '-m show') echo 'pip show' >> \"$dir/calls\"\n"
           "    printf 'Name: veskcode\\nVersion: %s\\n' \"$(cat \"$dir/version\")\" ;;\n"
           "  '-m install') echo 'pip install' >> \"$dir/calls\"\n"
           "    cat >> \"$dir/requirements\"; echo 1.4.0 > \"$dir/version\" ;;\n"
           "  -c*) case \"$2\" in\n"
           "    *Requirement*) echo \"check $3 $4\" >> \"$dir/calls\"\n"
           "      echo 'veskcode[mcp]' ;;\n"
           "    *mcp_host_install*) echo host >> \"$dir/calls\" ;;\n"
           "  esac ;;\n"
           "esac\n";
    ::chmod(python.c_str(), 0755);
    set_answer(R"({"info":{"version":"1.4.0"},"urls":[{"digests":{"sha256":")" +
               std::string(64, 'c') + R"("}}]})");
  }

  void set_answer(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(body);
    status_ = status;
  }

  DaemonVeskUpgrade upgrade() {
    return {.index_base = index_.url(""),
            .home = work_.path() / "home",
            .desktop_app_data_dir = std::nullopt,
            .env = {{"PATH", "/usr/bin:/bin"}},
            .reconnect = [this] { return reconnect_vesk_mcp_after_upgrade(kernel_); }};
  }

  std::string calls() const { return read_text(venv_ / "calls"); }

  test_support::TestDir work_;
  fs::path venv_;
  std::mutex mutex_;
  std::string answer_;
  int status_ = 200;
  test_support::FakeHttpServer index_{[this](const test_support::FakeHttpServer::Request& request,
                                             test_support::FakeHttpServer::Connection& connection) {
    std::lock_guard lock(mutex_);
    if (request.target != "/pypi/veskcode/json" ||
        request.header("User-Agent") != "VelmirOS-VESK-Updater") {
      connection.respond(400, "", "");
      return;
    }
    connection.respond(status_, "", answer_);
  }};
};

TEST_F(DaemonVeskUpgradeTest, ANewerReleaseIsInstalledPinnedAndTheMcpServerAskedBack) {
  auto result = run_daemon_vesk_upgrade_cycle(upgrade());
  EXPECT_EQ(result.outcome, DaemonVeskCycle::ReconnectFailed);
  // This kernel has no `vesk` MCP server: the reconnect says so and changes nothing.
  EXPECT_EQ(result.detail, "No MCP config found for integration 'vesk'");
  EXPECT_EQ(read_text(venv_ / "requirements"),
            "veskcode[mcp]==1.4.0 --hash=sha256:" + std::string(64, 'c') + "\n");
  EXPECT_EQ(calls(),
            "pip show\n"                             // the installed version
            "check veskcode[mcp]>=1.3.0,<2 1.4.0\n"  // the release against the requirement
            "pip install\n"                          // the pinned install
            "host\n");                               // the host integration registered again
  EXPECT_TRUE(fs::exists(work_.path() / "home" / "vesk" / ".last_auto_pip_upgrade_unix"));

  // Now current: the next cycle asks pip for the version and does nothing more.
  fs::remove(venv_ / "calls");
  EXPECT_EQ(run_daemon_vesk_upgrade_cycle(upgrade()).outcome, DaemonVeskCycle::Current);
  EXPECT_EQ(calls(), "pip show\n");
}

TEST_F(DaemonVeskUpgradeTest, EachCycleEndsEarlyWhenThereIsNothingToDo) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string installed;  // empty: no venv at all
    bool upgrade_switched_off;
    DaemonVeskCycle outcome;
    std::string detail;
  } cases[] = {
      {"index 404", "", 404, "1.3.0", false, DaemonVeskCycle::IndexFailed,
       "VESK PyPI daemon check: PyPI HTTP 404 Not Found"},
      {"no version", R"({"info":{"version":130}})", 200, "1.3.0", false,
       DaemonVeskCycle::IndexFailed, "VESK PyPI daemon check: PyPI response missing info.version"},
      {"same, with blanks", R"({"info":{"version":" 1.3.0 "}})", 200, "1.3.0", false,
       DaemonVeskCycle::Current, ""},
      {"numeric order", R"({"info":{"version":"1.9.0"}})", 200, "1.10.0", false,
       DaemonVeskCycle::Current, ""},
      {"no venv", R"({"info":{"version":"1.4.0"}})", 200, "", false, DaemonVeskCycle::NotInstalled,
       ""},
      {"upgrade off", R"({"info":{"version":"1.4.0"}})", 200, "1.3.0", true,
       DaemonVeskCycle::NothingDone, ""},
  };
  for (const auto& c : cases) {
    set_answer(c.answer, c.status);
    std::ofstream(venv_ / "version") << c.installed;
    auto run = upgrade();
    if (c.installed.empty()) run.home = work_.path() / "elsewhere";
    if (c.upgrade_switched_off) run.env["VELMIROS_VESK_AUTO_PIP_UPGRADE"] = " FALSE ";
    fs::remove(venv_ / "calls");
    auto result = run_daemon_vesk_upgrade_cycle(run);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.detail, c.detail) << c.name;
    // Only the version was asked of pip (or, with the index failing, nothing at all).
    EXPECT_EQ(fs::exists(venv_ / "calls") ? calls() : "",
              c.outcome == DaemonVeskCycle::IndexFailed || c.installed.empty() ? "" : "pip show\n")
        << c.name;
  }
}

TEST(DaemonVeskUpgradeSwitches, TheDesktopOrTheNotifySwitchKeepTheTaskFromStarting) {
  struct Case {
    kernel::ChildEnvironment env;
    bool wanted;
  } cases[] = {
      {{}, true},
      {{{"VELMIROS_VESK_PYPI_NOTIFY", " FALSE "}}, false},
      {{{"VELMIROS_VESK_PYPI_NOTIFY", "0"}}, false},
      {{{"VELMIROS_VESK_PYPI_NOTIFY", "no"}}, true},
      {{{"VELMIROS_VESK_PYPI_NOTIFY", ""}}, true},
      {{{"VELMIROS_EMBEDDED_DESKTOP", "TRUE"}}, false},
      {{{"VELMIROS_EMBEDDED_DESKTOP", "1"}}, false},
      {{{"VELMIROS_EMBEDDED_DESKTOP", "yes"}}, true},
      {{{"VELMIROS_EMBEDDED_DESKTOP", "2"}}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.env) shown += name + "=" + value;
    EXPECT_EQ(daemon_vesk_upgrade_wanted(c.env), c.wanted) << shown;
  }
}

}  // namespace
}  // namespace velmiros::api
