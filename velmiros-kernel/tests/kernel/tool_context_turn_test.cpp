// What a turn's built-in tools receive from the booted kernel beside the agent's workspace: the
// language library as a root that scripts may lie in, and the `docker` section that docker_exec
// reads. The model is played by the fake provider server.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::kernel {
namespace {

using test_support::ScriptedReply;

class ToolContextTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
  }
  void TearDown() override {
    if (kernel_) kernel_->shutdown();
  }

  AgentId spawn() {
    auto manifest = testing::fake_provider_manifest("runner");
    manifest.capabilities.tools = {"shell_exec", "script_run", "docker_exec"};
    // Short test messages would read as small talk, which gets no tools.
    manifest.metadata["conversation_tool_gate"] = "off";
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  // The tool results of the model's second request, in order.
  std::vector<std::string> second_request_tool_results() {
    std::vector<std::string> out;
    const auto requests = server_.requests();
    EXPECT_GE(requests.size(), 2u);
    if (requests.size() < 2) return out;
    for (const auto& message : requests[1].json.at("messages")) {
      if (message.value("role", "") == "tool") out.push_back(message.value("content", ""));
    }
    return out;
  }

  testing::TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
};

TEST_F(ToolContextTurnTest, ALibraryScriptRunsAndDockerExecReadsTheDockerSection) {
  const auto script = home_.write("vesk-library/hello.py", "print('from the library')\n");
  const auto agent = spawn();
  server_.enqueue(ScriptedReply::of_tool_calls({{"c1", "script_run", {{"script", script.string()}}},
                                                {"c2", "docker_exec", {{"command", "ls"}}}}));
  server_.enqueue(ScriptedReply::of_text("done"));
  MessageRequest request;
  request.message = "Run the library script, then list the sandbox.";
  auto report = kernel_->dispatch_agent_message(agent, std::move(request));
  ASSERT_TRUE(report) << report.error().text();

  const auto results = second_request_tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("from the library"), std::string::npos) << results[0];
  // The section is there with its defaults (docker off), not missing.
  EXPECT_EQ(results[1], "Error: Docker sandbox is disabled. Set docker.enabled=true in config.");
}

TEST_F(ToolContextTurnTest, ShellGuardRefusalsAreWrittenToTheAuditTrail) {
  const auto agent = spawn();
  server_.enqueue(
      ScriptedReply::of_tool_calls({{"c1", "shell_exec", {{"command", "cat /etc/hostname"}}},
                                    {"c2", "shell_exec", {{"command", "kill -9 1"}}}}));
  server_.enqueue(ScriptedReply::of_text("done"));
  MessageRequest request;
  request.message = "Read the host name, then stop process 1.";
  auto report = kernel_->dispatch_agent_message(agent, std::move(request));
  ASSERT_TRUE(report) << report.error().text();

  const auto results = second_request_tool_results();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_NE(results[0].find("shell_path_guard[PATH_OUTSIDE_ALLOWLIST]"), std::string::npos);
  ASSERT_NE(results[1].find("shell_pid_guard: PID 1"), std::string::npos);

  std::vector<std::pair<std::string, std::string>> guard_entries;
  for (const auto& entry : kernel_->audit_log()->audit_log_recent(200)) {
    if (entry.action != types::AuditAction::ShellExec) continue;
    EXPECT_EQ(entry.agent_id, base::to_string(agent));
    guard_entries.emplace_back(entry.detail, entry.outcome.substr(0, entry.outcome.find(':')));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"shell_guard:path_enforce", "denied"}, {"shell_guard:pid_enforce", "denied"}};
  EXPECT_EQ(guard_entries, expected);
}

}  // namespace
}  // namespace velmiros::kernel
