// The operator terminal of a running daemon: a session created with curl for the default
// agent, a line typed through its WebSocket by the npm `ws` client and its output streamed
// back, the snapshot, a command proposal typed once on approval and refused the second time,
// and the close.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon_run.hpp"

namespace velmiros::app_testing {
namespace {

using nlohmann::json;

// curl's body for one call.
std::string curl(const std::filesystem::path& out, std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "--max-time", "20"});
  const pid_t pid = test_support::spawn(args, {}, out.string());
  EXPECT_GT(pid, 0);
  EXPECT_EQ(test_support::wait_exit(pid, std::chrono::seconds(30)), 0);
  return test_support::file_text(out);
}

using OperatorTerminalTest = FakeProviderHomeTest;

TEST_F(OperatorTerminalTest, SessionStreamsProposalRunsOnceAndCloses) {
  // A POSIX shell without start-up files: an interactive bash runs the machine user's .bashrc,
  // whose tools (a version manager rehashing its shims) can hold the prompt for seconds.
  std::ofstream(home_ / "config.toml", std::ios::app) << "[terminal.operator]\n"
                                                         "shell = \"/bin/sh\"\n"
                                                         "[terminal.agent_write]\n"
                                                         "enabled = true\n"
                                                         "mode = \"execute_on_approve\"\n";
  DaemonRun daemon(home_, kProviderKeys);
  const std::string base = "http://" + daemon.address();
  const json created = json::parse(
      curl(dir_.path() / "create.txt",
           {"-X", "POST", "-H", "Content-Type: application/json", "-H",
            "Authorization: " + daemon.authorization(), "-d",
            R"({"agent_id":"assistant","mode":"assist"})", base + "/api/terminal/sessions"}),
      nullptr, false);
  ASSERT_TRUE(created.contains("session")) << created.dump();
  const std::string id = created["session"]["id"];
  EXPECT_EQ(created["session"]["mode"], "assist");
  EXPECT_EQ(created["session"]["alive"], true);

  const auto out = dir_.path() / "ws.txt";
  const pid_t node =
      test_support::spawn({test_support::test_path("node").string(),
                           (test_support::test_path("ws-client") / "terminal_session.mjs").string(),
                           "ws://" + daemon.address() + "/api/terminal/sessions/" + id + "/ws",
                           "echo streamed-$((40+2))\r", "streamed-42", "20000"},
                          {"VELMIROS_TEST_AUTHORIZATION=" + daemon.authorization()}, out.string());
  ASSERT_GT(node, 0);
  EXPECT_EQ(test_support::wait_exit(node, std::chrono::seconds(40)), 0)
      << test_support::file_text(out);

  // The operator proposes for the agent; the approval types it once, a second one is refused.
  auto proposed = daemon.call("POST", "/api/terminal/sessions/" + id + "/agent/commands",
                              R"j({"command":"echo approved-$((2+3))","agent_id":"assistant"})j");
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  const json proposal = json::parse(proposed.body)["proposal"];
  EXPECT_EQ(proposal["status"], "pending");
  EXPECT_EQ(proposal["classification"]["risk"], "low");
  const std::string approve = "/api/terminal/sessions/" + id + "/agent/commands/" +
                              proposal["id"].get<std::string>() + "/approve";
  auto first = daemon.call("POST", approve);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body)["executed"], true);
  auto again = daemon.call("POST", approve);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(json::parse(again.body)["message"],
            "proposal " + proposal["id"].get<std::string>() + " was already executed");

  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    const json snapshot = daemon.get_json("/api/terminal/sessions/" + id + "/snapshot");
    for (const auto& line : snapshot["snapshot"]["tail_lines"]) {
      if (line.get<std::string>().find("approved-5") != std::string::npos) seen = true;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen);
  const json jobs = daemon.get_json("/api/agents/assistant/background-jobs");
  ASSERT_EQ(jobs["terminal_sessions"].size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs["terminal_sessions"][0]["command"], "/bin/sh (live)");

  auto closed = daemon.call("DELETE", "/api/terminal/sessions/" + id);
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(daemon.call("GET", "/api/terminal/sessions/" + id).status, 404);
  EXPECT_TRUE(std::filesystem::exists(home_ / "operator-terminal-archive"));
}

}  // namespace
}  // namespace velmiros::app_testing
