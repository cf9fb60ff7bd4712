// The MCP client against real servers: the npm reference servers over standard streams and
// over streamable HTTP, a call of each, and a server killed in the middle of a call.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp_test_servers.hpp"
#include "velmiros/runtime/mcp/mcp_connection.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// Drives the MCP client against live Node processes: a test builds a server config, connects,
// calls tools and looks for a known text in the output. The name in the config becomes part of the
// tool names, so the two must be changed together. For standard streams the connection starts the
// server itself; for HTTP the test starts it as a helper process and retries until it answers. The
// fixture skips the tests when the npm packages are not installed.
McpServerConfig node_server(std::string name, std::string_view package,
                            std::vector<std::string> args = {}) {
  McpServerConfig config;
  config.name = std::move(name);
  // node runs its first argument as the script and hands the rest to it, so the path has to go in
  // front: the filesystem server is started as node index.js folder.
  args.insert(args.begin(), mcp_test::npm_server(package).string());
  config.transport.kind = types::McpTransportEntry::Stdio{"node", std::move(args)};
  config.connect_timeout = std::chrono::seconds(20);
  return config;
}

bool has_tool(const McpConnection& connection, std::string_view name) {
  for (const auto& tool : connection.tools()) {
    if (tool.name == name) return true;
  }
  return false;
}

class RealMcpServers : public testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no test starts node on a script that is
  // not there.
  void SetUp() override {
    if (!mcp_test::npm_servers_installed()) {
      GTEST_SKIP() << "the npm MCP servers are not installed (run scripts/setup)";
    }
  }
};

TEST_F(RealMcpServers, EverythingOverStandardStreamsSurvivesBeingKilledMidCall) {
  auto connected = connect_mcp_server(node_server("everything", "server-everything"));
  ASSERT_TRUE(connected) << connected.error().text();
  auto connection = *connected;
  ASSERT_TRUE(has_tool(*connection, "mcp_everything_echo"));
  ASSERT_TRUE(has_tool(*connection, "mcp_everything_trigger_long_running_operation"));
  auto echo = call_mcp_tool(*connection, "mcp_everything_echo", {{"message", "hello there"}});
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_THAT(*echo, HasSubstr("hello there"));

  // The async policy starts the call on its own thread at once; a deferred one would begin only at
  // get(), after the kill. The future is declared after the connection, so it is destroyed first
  // and waits for the call that uses the connection by reference.
  auto long_call = std::async(std::launch::async, [&] {
    return call_mcp_tool(*connection, "mcp_everything_trigger_long_running_operation",
                         {{"duration", 30}, {"steps", 30}});
  });
  // Gives the call time to reach the server. It is asked to last 30 seconds, so it is still open
  // when the process is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto pid = connection->child_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  auto killed = long_call.get();
  // The waiting call must come back with an error once the process is gone, and not hang.
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), "MCP tool call failed: Transport closed");
  // The daemon goes on: a new connection to the same server works.
  auto again = connect_mcp_server(node_server("everything", "server-everything"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(call_mcp_tool(**again, "mcp_everything_echo", {{"message", "back"}}));
}

TEST_F(RealMcpServers, FilesystemServerReadsOnlyItsAllowedFolder) {
  test_support::TestDir dir;
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // server is asked for it.
  std::ofstream(dir.path() / "notes.txt") << "remember the milk";
  auto connected =
      connect_mcp_server(node_server("filesystem", "server-filesystem", {dir.path().string()}));
  ASSERT_TRUE(connected) << connected.error().text();
  ASSERT_TRUE(has_tool(**connected, "mcp_filesystem_read_text_file"));
  auto read = call_mcp_tool(**connected, "mcp_filesystem_read_text_file",
                            {{"path", (dir.path() / "notes.txt").string()}});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_THAT(*read, HasSubstr("remember the milk"));
  auto outside =
      call_mcp_tool(**connected, "mcp_filesystem_read_text_file", {{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside);  // the server answers with an error result, which is the output
  EXPECT_THAT(*outside, HasSubstr("denied"));
}

TEST_F(RealMcpServers, EverythingOverStreamableHttp) {
  const int port = test_support::free_port();
  // The helper passes on only PATH and HOME from this process, so the port has to be given here.
  // That it started says only that the process exists, not that it listens yet.
  mcp_test::Helper server("node",
                          {mcp_test::npm_server("server-everything").string(), "streamableHttp"},
                          {{"PORT", std::to_string(port)}});
  ASSERT_TRUE(server.started());
  McpServerConfig config;
  config.name = "everything-http";
  config.transport.kind =
      types::McpTransportEntry::Http{"http://127.0.0.1:" + std::to_string(port) + "/mcp"};
  config.connect_timeout = std::chrono::seconds(5);
  // Starts as an error so that the loop is entered. The pauses between 50 attempts add up to 10
  // seconds, besides the time the attempts take, and the last error is kept for the assertion.
  std::expected<SharedMcpConnection, McpError> connected =
      std::unexpected(McpError::of(McpErrorKind::Connect, "not tried"));
  for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
    connected = connect_mcp_server(config);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(connected) << connected.error().text();
  // The dash of "everything-http" is an underscore in the tool name.
  auto echo = call_mcp_tool(**connected, "mcp_everything_http_echo", {{"message", "over http"}});
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_THAT(*echo, HasSubstr("over http"));
}

}  // namespace
}  // namespace velmiros::runtime
