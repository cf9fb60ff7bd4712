// The dashboard update check of the built daemon: run in a child of the program, which installs
// a bundle from a feed on 127.0.0.1 while the daemon itself never maps the HTTP client, and
// whose log lines reach the daemon's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon_run.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros {
namespace {

namespace fs = std::filesystem;
using app_testing::DaemonRun;
using ::testing::HasSubstr;
using ::testing::Not;

// A zip archive holding index_body.html ("<main>e2e</main>"), and its SHA-256.
const std::string kBundle(
    "\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x5c\xb9\xf2\x60\x8e\x10\x00\x00\x00\x10\x00"
    "\x00\x00\x0f\x00\x00\x00\x69\x6e\x64\x65\x78\x5f\x62\x6f\x64\x79\x2e\x68\x74\x6d\x6c\x3c\x6d\x61"
    "\x69\x6e\x3e\x65\x32\x65\x3c\x2f\x6d\x61\x69\x6e\x3e\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x00"
    "\x00\x00\x00\x21\x5c\xb9\xf2\x60\x8e\x10\x00\x00\x00\x10\x00\x00\x00\x0f\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x80\x01\x00\x00\x00\x00\x69\x6e\x64\x65\x78\x5f\x62\x6f\x64\x79\x2e\x68\x74"
    "\x6d\x6c\x50\x4b\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00\x3d\x00\x00\x00\x3d\x00\x00\x00\x00\x00",
    144);
constexpr std::string_view kBundleSha256 =
    "4c99175cca91708c513c3bfa52ed4aec4bfcfe81135ca87db193589b94d7fb63";

class DashboardUpdate : public app_testing::FakeProviderHomeTest {
 protected:
  test_support::FakeHttpServer feed_{
      [this](const test_support::FakeHttpServer::Request& request, auto& connection) {
        if (request.target == "/latest.json") {
          connection.respond(200, "Content-Type: application/json\r\n",
                             R"({"version":"7.1","url":")" + feed_.url("/bundle.zip") +
                                 R"(","sha256":")" + std::string(kBundleSha256) + R"("})");
        } else if (request.target == "/bundle.zip") {
          connection.respond(200, "", kBundle);
        } else {
          connection.respond(404, "", "");
        }
      }};

  // The test run switches the check off for every other daemon; a bare name is removed.
  std::vector<std::string> feed_env() const {
    return {"VELMIROS_DASHBOARD_AUTO_UPDATE", "VELMIROS_DASHBOARD_FEED=" + feed_.url("/latest.json"),
            "VELMIROS_DASHBOARD_ALLOW_UNSIGNED=1"};
  }
};

TEST_F(DashboardUpdate, TheDaemonsChildInstallsTheBundleAndTheDaemonLogsWhatItDid) {
  DaemonRun run(home_, feed_env());
  // The first check comes some 15 seconds after the start.
  const fs::path manifest = home_ / "dashboard" / "manifest.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline &&
         run.log_text().find("dashboard bundle updated") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(test_support::file_text(home_ / "dashboard" / "current" / "index_body.html"),
            "<main>e2e</main>");
  EXPECT_THAT(test_support::file_text(manifest), HasSubstr(std::string(kBundleSha256)));
  EXPECT_EQ(test_support::file_text(home_ / "dashboard" / "pending_reload.json"),
            test_support::file_text(manifest));
  const nlohmann::json status = run.get_json("/api/dashboard/sideload-status");
  EXPECT_EQ(status["source"], "sideload");
  EXPECT_EQ(status["installed"]["version"], "7.1");

  // Both of the daemon's log outputs (standard output in colour, logs/daemon.log plain) hold the
  // child's lines, as the daemon's own.
  const std::string home_log = test_support::file_text(home_ / "logs" / "daemon.log");
  for (const std::string& log : {run.log_text(), home_log}) {
    EXPECT_THAT(log, HasSubstr("dashboard release has no signature; accepting sha256-only"));
    EXPECT_THAT(log, HasSubstr("dashboard bundle updated"));
    EXPECT_THAT(log, Not(HasSubstr("dashboard update process")));
  }
  // The download happened in the child: the daemon has not mapped the HTTP client.
  const std::string maps =
      test_support::file_text("/proc/" + std::to_string(run.pid()) + "/maps");
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << "the daemon has mapped libcurl";
  EXPECT_EQ(run.stop(), 0);
}

}  // namespace
}  // namespace velmiros
