// What the tests of the process tools share: a context with a made-up daemon environment (a
// secret among it), a fresh workspace, a short wait for a condition and a call whose turn is
// stopped while it runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

inline constexpr char kDaemonSecret[] = "sk-live-daemon-secret-value";

struct ToolFixture {
  test_support::TestDir dir;
  base::EnvMap daemon_env;
  std::shared_ptr<ChildPidRegistry> registry = std::make_shared<ChildPidRegistry>();
  std::shared_ptr<ProcessManager> manager = std::make_shared<ProcessManager>(registry);
  ToolContext context;

  ToolFixture() {
    std::filesystem::create_directories(workspace());
    daemon_env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    daemon_env.set("HOME", dir.path().string());
    daemon_env.set("VELMIROS_HOME", (dir.path() / "home").string());
    daemon_env.set("OPENAI_API_KEY", kDaemonSecret);
    daemon_env.set("VAULT_TOKEN", kDaemonSecret);
    context.agent_id = "agent-a";
    context.workspace_root = workspace();
    context.process_manager = manager;
    context.child_pids = registry;
    context.environment = &daemon_env;
  }
  std::filesystem::path workspace() const { return dir.path() / "ws"; }
};

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The tool call made with the context's stop requested 300 ms after it began; it must give up
// well before the 30 s command the tests give it would end.
inline ToolResult call_stopped_midway(ToolContext& context,
                                      const std::function<ToolResult()>& call) {
  std::stop_source stop;
  context.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto begun = std::chrono::steady_clock::now();
  ToolResult result = call();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  return result;
}

// True while a process with this pid exists and is not a zombie.
inline bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.substr(close_paren + 2, 1) != "Z";
}

}  // namespace velmiros::runtime::tools
