// The shell tool: direct runs without a shell, long output cut, time-outs and stops that end the
// process group, the child registry, refusals, and secrets kept from the child.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "tool_test_support.hpp"
#include "velmiros/base/process/child_fence.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
using types::ExecSecurityMode;

types::ExecPolicy full_policy() {
  types::ExecPolicy policy;
  policy.mode = ExecSecurityMode::Full;
  policy.shell_path_guard = types::ShellPathGuardMode::Off;
  return policy;
}

TEST(ShellExec, RunsDirectlyWithoutAShellAndReportsBothStreams) {
  ToolFixture fixture;
  auto& ctx = fixture.context;
  EXPECT_EQ(shell_exec(json::array(), ctx).error(), "Missing 'command' parameter");
  EXPECT_EQ(shell_exec({{"command", 5}}, ctx).error(), "Missing 'command' parameter");
  EXPECT_EQ(shell_exec({{"command", "echo 'open"}}, ctx).error(),
            "Command contains unmatched quotes or invalid shell syntax");
  EXPECT_EQ(shell_exec({{"command", "   "}}, ctx).error(), "Empty command after parsing");

  // Direct form: nothing is expanded.
  auto echoed = shell_exec({{"command", "echo \"a b\" $HOME *"}}, ctx);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "Exit code: 0\n\nSTDOUT:\na b $HOME *\n\nSTDERR:\n");

  auto quiet = shell_exec({{"command", "true"}}, ctx);
  EXPECT_EQ(
      *quiet,
      "Exit code: 0\n\nSTDOUT:\nExit code: 0 (success) but no output was captured on stdout "
      "or stderr.\nCommand: true\nHint: if this script prints results, redirect to a file and "
      "use file_read, or use script_run for long-running / structured jobs instead of "
      "shell_exec.\nSTDERR:\n");
  EXPECT_EQ(*shell_exec({{"command", "false"}}, ctx), "Exit code: 1\n\nSTDOUT:\n\nSTDERR:\n");

  ctx.exec_policy = full_policy();
  auto warned = shell_exec({{"command", "echo warn >&2"}}, ctx);
  EXPECT_EQ(*warned,
            "Exit code: 0\n\nSTDOUT:\nExit code: 0 (success) but stdout was empty.\nCommand: echo "
            "warn >&2\nSTDERR had output — see below.\nSTDERR:\nwarn\n");
  EXPECT_EQ(*shell_exec({{"command", "pwd"}}, ctx),
            "Exit code: 0\n\nSTDOUT:\n" + std::filesystem::canonical(fixture.workspace()).string() +
                "\n\nSTDERR:\n");
  EXPECT_TRUE(shell_exec({{"command", "no-such-program-xyz"}}, ToolContext{})
                  .error()
                  .starts_with("Failed to execute command: "));
}

TEST(ShellExec, CutsLongOutputAtACharacterBoundaryAndKeepsInvalidBytesVisible) {
  ToolFixture fixture;
  fixture.context.exec_policy = full_policy();
  auto exact = shell_exec({{"command", "head -c 100000 /dev/zero | tr '\\0' a"}}, fixture.context);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), std::string("Exit code: 0\n\nSTDOUT:\n\nSTDERR:\n").size() + 100000);
  auto cut = shell_exec({{"command", "head -c 150000 /dev/zero | tr '\\0' a"}}, fixture.context);
  EXPECT_NE(cut->find(std::string(100000, 'a') + "...\n[truncated, 150000 total bytes]\nSTDERR:\n"),
            std::string::npos);
  // 99,999 ASCII bytes, then a two-byte character straddling the limit.
  auto straddle = shell_exec(
      {{"command", "python3 -c \"import sys; sys.stdout.write('a'*99999 + 'é' + 'b')\""}},
      fixture.context);
  EXPECT_NE(straddle->find(std::string(99999, 'a') + "...\n[truncated, 100002 total bytes]"),
            std::string::npos);
  auto invalid = shell_exec({{"command", "printf 'x\\377y'"}}, fixture.context);
  EXPECT_EQ(*invalid, "Exit code: 0\n\nSTDOUT:\nx\xEF\xBF\xBDy\nSTDERR:\n");
}

TEST(ShellExec, ATimeOutEndsTheWholeProcessGroup) {
  ToolFixture fixture;
  fixture.context.exec_policy = full_policy();
  auto pid_file = fixture.workspace() / "pid";
  auto begun = std::chrono::steady_clock::now();
  auto timed = shell_exec(
      {{"command", "sh -c 'echo $$ > pid; exec sleep 60' & wait"}, {"timeout_seconds", 1}},
      fixture.context);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), "Command timed out after 1s");
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
}

TEST(ShellExec, TheTimeoutIsCappedAndAStoppedTurnEndsTheCommand) {
  ToolFixture fixture;
  auto stopped = call_stopped_midway(fixture.context, [&] {
    return shell_exec({{"command", "sleep 30"}, {"timeout_seconds", 100000}}, fixture.context);
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Command stopped: the call was cancelled");
}

TEST(ShellExec, RecordsTheChildInTheRegistryOnlyWhileItRuns) {
  ToolFixture fixture;
  fixture.context.exec_policy = full_policy();
  std::atomic<bool> seen{false};
  std::thread watcher([&] {
    for (int i = 0; i < 200 && !seen; ++i) {
      std::ifstream pid_file(fixture.workspace() / "pid");
      int pid = 0;
      if (pid_file >> pid) {
        auto entry = fixture.registry->get(static_cast<std::uint32_t>(pid));
        if (entry && entry->agent_id == "agent-a" && entry->tool == "shell_exec") seen = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto ran = shell_exec({{"command", "echo $$ > pid; sleep 1"}}, fixture.context);
  watcher.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(seen);
  int pid = 0;
  std::ifstream(fixture.workspace() / "pid") >> pid;
  EXPECT_FALSE(fixture.registry->get(static_cast<std::uint32_t>(pid)));
}

TEST(ShellExec, RefusesBeforeStartingAndGivesNoSecretToTheChild) {
  ToolFixture fixture;
  auto& ctx = fixture.context;
  EXPECT_TRUE(shell_exec({{"command", "nohup sleep 1"}}, ctx)
                  .error()
                  .starts_with("shell_exec cannot run shell job-control"));
  EXPECT_TRUE(
      shell_exec({{"command", "cat /etc/hostname"}}, ctx)
          .error()
          .starts_with(
              "shell_path_guard[PATH_OUTSIDE_ALLOWLIST] path=/etc/hostname context=argv_token"));

  ctx.extra_env_names = {"VAULT_TOKEN"};
  auto env = shell_exec({{"command", "env"}}, ctx);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->find(std::string("OPENAI_API_KEY")), std::string::npos);
  EXPECT_NE(env->find("VAULT_TOKEN="), std::string::npos);  // named by the manifest
  EXPECT_NE(env->find("PYTHONIOENCODING=utf-8"), std::string::npos);
  ctx.extra_env_names.clear();
  EXPECT_EQ(shell_exec({{"command", "env"}}, ctx)->find(kDaemonSecret), std::string::npos);
}

// A name the guard cannot read (built inside an interpreter) still meets the fence around the
// home's secrets, while the workspace inside that home stays the command's own; process_start
// and script_run children run in the same fence.
TEST(ShellExec, TheHomesSecretsStayClosedToWhatACommandComputes) {
  if (base::child_fence_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock fence";
  ToolFixture fixture;
  auto& ctx = fixture.context;
  const std::filesystem::path home = std::filesystem::canonical(fixture.dir.path()) / ".velmiros";
  const std::filesystem::path ws = home / "workspaces" / "agent-a";
  std::filesystem::create_directories(ws);
  std::ofstream(home / "secrets.env") << "OPENAI_API_KEY=sk-live-7731\n";
  std::ofstream(home / "hand_state.json") << "[{\"config\":{\"key\":\"sk-live-7731\"}}]";
  std::ofstream(ws / "mine.txt") << "mine\n";
  ctx.home_dir = home;
  ctx.workspace_root = ws;
  ctx.exec_policy = full_policy();
  const std::string h = home.string();
  for (const std::string& command :
       {"python3 -c \"print(open('" + h + "/sec' + 'rets.env').read())\"",
        "tar -C " + h + " -cf - secrets.env hand_state.json", "grep -r sk-live " + h,
        "env F=" + h + "/secrets.env sh -c 'cat $F'",
        "find " + h + " -name '*.env' -exec cat {} \\;"}) {
    auto ran = shell_exec({{"command", command}}, ctx);
    ASSERT_TRUE(ran) << command << ": " << ran.error();
    EXPECT_EQ(ran->find("sk-live-7731"), std::string::npos) << command << ": " << *ran;
  }
  auto own = shell_exec({{"command", "cat mine.txt && echo new > new.txt && cat new.txt"}}, ctx);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, "Exit code: 0\n\nSTDOUT:\nmine\nnew\n\nSTDERR:\n");
}

}  // namespace
}  // namespace velmiros::runtime::tools
