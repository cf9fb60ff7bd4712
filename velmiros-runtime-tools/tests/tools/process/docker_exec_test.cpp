// The docker tool with a stand-in docker program: a locked-down container always removed, a
// stopped call, and inputs checked before any container exists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool_test_support.hpp"
#include "velmiros/runtime/tools/process/container_checks.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/test_support/test_data.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

// The stand-in's log: one vector of arguments per call.
std::vector<std::vector<std::string>> calls(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> out(1);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      out.emplace_back();
    } else {
      out.back().push_back(line);
    }
  }
  out.pop_back();
  return out;
}

struct DockerFixture : ToolFixture {
  types::DockerSandboxConfig config;
  std::filesystem::path log = dir.path() / "docker.log";
  DockerFixture() {
    config.enabled = true;
    config.cap_add = {"NET_BIND_SERVICE", "BAD;CAP"};
    daemon_env.set(
        "PATH", velmiros::test_support::test_data_dir().string() + "/process-tools:/usr/bin:/bin");
    daemon_env.set("DOCKER_STANDIN_LOG", log.string());
    context.docker = &config;
    context.extra_env_names = {"DOCKER_STANDIN_LOG", "DOCKER_STANDIN_VERSION_EXIT"};
  }
};

TEST(DockerExec, RunsInALockedDownContainerAndAlwaysRemovesIt) {
  DockerFixture fixture;
  auto ran = docker_exec({{"command", "echo hi"}}, fixture.context);
  ASSERT_TRUE(ran) << ran.error();
  auto result = json::parse(*ran);
  EXPECT_EQ(result["stdout"], "hi\n");
  EXPECT_EQ(result["exit_code"], 0);
  auto log = calls(fixture.log);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], (std::vector<std::string>{"version", "--format", "{{.Server.Version}}"}));
  const auto& run = log[1];
  std::string name = run[3];
  EXPECT_TRUE(name.starts_with("marlquin-sandbox-agent-a-")) << name;
  std::vector<std::string> expected = {"run",
                                       "-d",
                                       "--name",
                                       name,
                                       "--memory",
                                       "512m",
                                       "--cpus",
                                       "1",
                                       "--pids-limit",
                                       "100",
                                       "--cap-drop",
                                       "ALL",
                                       "--security-opt",
                                       "no-new-privileges",
                                       "--cap-add",
                                       "NET_BIND_SERVICE",
                                       "--read-only",
                                       "--network",
                                       "none",
                                       "--tmpfs",
                                       "/tmp:size=64m",
                                       "-v",
                                       fixture.workspace().string() + ":/workspace:ro",
                                       "-w",
                                       "/workspace",
                                       "python:3.12-slim",
                                       "sleep",
                                       "infinity"};
  EXPECT_EQ(run, expected);
  EXPECT_EQ(log[2], (std::vector<std::string>{"exec", "cid-" + name, "sh", "-c", "echo hi"}));
  EXPECT_EQ(log[3], (std::vector<std::string>{"rm", "-f", "cid-" + name}));
  EXPECT_EQ(result["container_id"], "cid-" + name);
  EXPECT_EQ(ran->substr(0, 4), "{\n  ");

  // A refused command still removes the container; a second call gets another name.
  std::filesystem::remove(fixture.log);
  auto refused = docker_exec({{"command", "ls | wc"}}, fixture.context);
  EXPECT_EQ(refused.error(), "Command blocked: contains pipe operator — potential injection");
  auto again = calls(fixture.log);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2][0], "rm");
  EXPECT_NE(again[1][3], name);
}

TEST(DockerExec, AStoppedCallStillRemovesItsContainer) {
  DockerFixture fixture;
  // Stopped once the command runs in its container, however long the machine took to get there.
  std::stop_source stop;
  fixture.context.stop = stop.get_token();
  std::jthread stopper([&](std::stop_token done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      auto sent = calls(fixture.log);
      if (!sent.empty() && !sent.back().empty() && sent.back()[0] == "exec") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop.request_stop();
  });
  auto ran = docker_exec({{"command", "sleep 30"}}, fixture.context);
  stopper = {};
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "Docker exec stopped: the call was cancelled");
  auto log = calls(fixture.log);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()[0], "rm");
}

TEST(DockerExec, ChecksItsInputsBeforeAnyContainerExists) {
  DockerFixture fixture;
  EXPECT_EQ(docker_exec({{"command", "x"}}, ToolContext{}).error(),
            "Docker sandbox not configured");
  fixture.config.enabled = false;
  EXPECT_EQ(docker_exec({{"command", "x"}}, fixture.context).error(),
            "Docker sandbox is disabled. Set docker.enabled=true in config.");
  fixture.config.enabled = true;
  EXPECT_EQ(docker_exec({}, fixture.context).error(), "Missing 'command' parameter");
  fixture.config.image = "python@sha256:abc";
  EXPECT_EQ(docker_exec({{"command", "x"}}, fixture.context).error(),
            "Invalid Docker image name: python@sha256:abc");
  fixture.daemon_env.set("DOCKER_STANDIN_VERSION_EXIT", "1");
  EXPECT_EQ(docker_exec({{"command", "x"}}, fixture.context).error(),
            "Docker is not available on this system. Install Docker to use docker_exec.");

  EXPECT_TRUE(validate_container_spec("registry.example:5000/Team/img:1.2"));
  EXPECT_EQ(validate_container_spec("").error(),
            ProcessToolError::invalid_input("Docker image name cannot be empty"));
  EXPECT_EQ(*sanitize_container_name("a_b.c d"), "a-b-c-d");
  EXPECT_EQ(*sanitize_container_name("!!"), "--");
  EXPECT_TRUE(sanitize_container_name(std::string(63, 'a')));
  EXPECT_EQ(sanitize_container_name(std::string(64, 'a')).error(),
            ProcessToolError::invalid_input("Container name too long (max 63 chars)"));
  std::string two_byte;
  for (int i = 0; i < 40; ++i) two_byte += "é";
  EXPECT_FALSE(sanitize_container_name(two_byte));
  EXPECT_TRUE(validate_container_command(" "));
  EXPECT_EQ(validate_container_command("").error(),
            ProcessToolError::invalid_input("Command cannot be empty"));
  EXPECT_EQ(
      validate_container_command("a && b").error(),
      ProcessToolError::of(ProcessToolErrorKind::Refused,
                           "Command blocked: contains ampersand operator — potential injection"));
}

}  // namespace
}  // namespace velmiros::runtime::tools
