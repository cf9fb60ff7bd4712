// The version comparison, the report's JSON form, and the check against a stand-in package
// index and code host on loopback with a stand-in venv interpreter.
#include "velmiros/desktop/vesk_version/vesk_version.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// Table-driven: each row gives an installed text, a latest text and whether moving from one to the
// other counts as an upgrade.
TEST(VeskVersionCompare, NewerSemanticVersionsOrDifferentTextsAreUpgrades) {
  // Rows that both parse as semantic versions go by precedence, so 1.10.0 beats 1.9.0 and a
  // numeric pre-release part ranks below a word. Where one does not parse, any difference counts:
  // 1.4 to 1.3 has two parts and 1.04.0 a leading zero, so both expect true although the number
  // falls.
  struct Case {
    std::optional<std::string> installed;
    const char* latest;
    bool upgrade;
  } cases[] = {
      {std::nullopt, "1.3.0", true},
      {"1.3.0", "1.3.0", false},
      {"1.3.0", "1.4.0", true},
      {"1.10.0", "1.9.0", false},
      {"1.4.0-rc.1", "1.4.0", true},
      {"1.4.0", "1.4.0-rc.1", false},
      {"1.4.0-alpha.2", "1.4.0-alpha.10", true},
      {"1.4.0-alpha", "1.4.0-1", false},
      {"1.4.0", "1.4.0+build.1", true},
      {"1.4.0+01", "1.4.0+1", false},
      {" 1.4.0 ", "1.4.0", false},
      {"1.4", "1.3", true},
      {"v1.4.0", "v1.4.0", false},
      {"1.04.0", "1.3.0", true},
  };
  for (const auto& c : cases) {
    // The streamed pair names the failing row, since all rows share this one assertion.
    EXPECT_EQ(vesk_upgrade_available(c.installed, c.latest), c.upgrade)
        << c.installed.value_or("(none)") << " -> " << c.latest;
  }
}

// Three checks run in order against one server and one context: before the venv exists, with a
// fake interpreter in place, and with a malformed index answer.
TEST(VeskVersionCheck, ReportsTheInstalledTheIndexsAndTheRepositorysVersions) {
  test_support::TestDir dir;
  // The handler captures this by reference, so assigning to it later changes what the running
  // server answers.
  std::string index_answer = R"({"info":{"version":"1.5.0"}})";
  test_support::FakeHttpServer server([&](const test_support::FakeHttpServer::Request& request,
                                          test_support::FakeHttpServer::Connection& connection) {
    if (request.target == "/pypi/veskcode/json") {
      connection.respond(200, "", index_answer);
    } else if (request.target == "/repos/veskcode/veskcode/commits/main") {
      // Twenty characters are served, and the report is expected to keep the first twelve.
      connection.respond(200, "", R"({"sha":"0123456789abcdef0123"})");
    } else {
      connection.respond(404, "", "");
    }
  });
  VeskBootstrapContext context{.vesk_dir = dir.path() / "vesk",
                               .resource_root = std::nullopt,
                               .home = dir.path() / "home",
                               .app_data_dir = std::nullopt,
                               .env = {{"PATH", "/usr/bin:/bin"}}};
  LibrarySource library;
  // Index and code host share one server, which tells them apart by request path.
  library.api_base = server.url("");
  // Without a venv nothing is asked.
  EXPECT_EQ(vesk_version_report_json(check_vesk_package_versions(context, server.url(""), library)),
            R"({"installed_version":null,"pypi_latest_version":null,"upgrade_available":false,)"
            R"("github_main_sha":null,"pypi_error":null,"github_error":null})");

  auto python = vesk_venv_dir(context) / "bin" / "python";
  // The stream below creates the file but not its parent directories.
  fs::create_directories(python.parent_path());
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before it is run. The doubled backslashes leave the escapes to the shell's printf, whose CRLF
  // endings and extra spaces must be trimmed to give 1.4.2.
  std::ofstream(python) << "#!/bin/sh\nprintf 'Name: veskcode\\r\\nVersion:  1.4.2 \\r\\n'\n";
  ::chmod(python.c_str(), 0755);
  fs::create_directories(context.home);
  auto report = check_vesk_package_versions(context, server.url(""), library);
  EXPECT_EQ(
      vesk_version_report_json(report),
      R"({"installed_version":"1.4.2","pypi_latest_version":"1.5.0","upgrade_available":true,)"
      R"("github_main_sha":"0123456789ab","pypi_error":null,"github_error":null})");

  index_answer = R"({"info":{"version":150}})";
  // A version that is a number, not a string, is reported as missing.
  EXPECT_EQ(check_vesk_package_versions(context, server.url(""), library).pypi_error,
            "PyPI response missing info.version");
}

}  // namespace
}  // namespace velmiros::desktop
