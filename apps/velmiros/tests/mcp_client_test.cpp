// The built daemon's served MCP endpoint, driven by the MCP SDK's own HTTP client from npm: the
// handshake, the tool list (built-in tools and the built-in skills' tools) and a call of a
// tool; a call of the shell tool is refused, because the endpoint acts for no agent.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "daemon_run.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/test_data.hpp"

namespace velmiros {
namespace {

using nlohmann::json;

constexpr const char* kApiKey = "mcp-e2e-key";

class McpClientTest : public app_testing::FakeProviderHomeTest {
 protected:
  void SetUp() override {
    FakeProviderHomeTest::SetUp();
    std::stringstream config;
    config << std::ifstream(home_ / "config.toml").rdbuf();
    std::ofstream(home_ / "config.toml") << "api_key = \"" << kApiKey << "\"\n" << config.str();
  }
};

TEST_F(McpClientTest, TheNpmClientListsAndCallsTools) {
  app_testing::DaemonRun daemon(home_, app_testing::kProviderKeys);
  const auto script = test_support::test_path("mcp-client") / "client.mjs";
  const auto output = dir_.path() / "mcp.out";
  pid_t pid =
      test_support::spawn({test_support::test_path("node").string(), script.string(),
                           "http://" + daemon.address() + "/mcp", kApiKey, "agent_list", "{}"},
                          {}, output.string());
  ASSERT_GT(pid, 0) << "node did not start";
  const int status = test_support::wait_exit(pid, std::chrono::seconds(90));
  const std::string text = test_support::file_text(output);
  ASSERT_EQ(status, 0) << text;
  auto report = json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1), nullptr, false);
  ASSERT_TRUE(report.is_object()) << text;
  EXPECT_FALSE(report.contains("error")) << text;
  EXPECT_EQ(report["server"]["name"], "marlquin");
  // The tools that run outside an agent's turn; shell_exec is not among them.
  EXPECT_GE(report["tool_count"].get<int>(), 10);
  EXPECT_TRUE(report["has_tool"].get<bool>());
  EXPECT_FALSE(report["call"]["isError"].get<bool>()) << report["call"];
  EXPECT_FALSE(report["call"]["text"].get<std::string>().empty());
  EXPECT_TRUE(report["shell"]["isError"].get<bool>()) << report["shell"];
  EXPECT_NE(report["shell"]["text"].get<std::string>().find("runs only inside an agent's turn"),
            std::string::npos)
      << report["shell"];
}

}  // namespace
}  // namespace velmiros
