// The execution gates: the first shell construct classified, the policy's texts, and the same
// gates for every tool that starts a program.
#include "velmiros/runtime/tools/process/exec_gates.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool_test_support.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
using types::ExecPolicy;
using types::ExecSecurityMode;

ExecPolicy policy(ExecSecurityMode mode) {
  ExecPolicy p;
  p.mode = mode;
  return p;
}

TEST(ExecGates, ClassifiesTheFirstShellConstruct) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"ls -la", std::nullopt},
      {"echo `id`", "backtick command substitution"},
      {"echo $(id)", "$() command substitution"},
      {"echo ${HOME}", "${} variable expansion"},
      {"a; b", "semicolon command chaining"},
      {"ls | wc", "pipe operator"},
      {"cat <<EOF", "I/O redirection"},
      {"echo {a,b}", "brace expansion"},
      {"a\nb", "embedded newline"},
      {std::string("a\0b", 3), "null byte"},
      {"a && b", "ampersand operator"},
      {"echo $HOME", std::nullopt},
  };
  for (const auto& [command, label] : cases) {
    EXPECT_EQ(classify_shell_metacharacters(command), label) << command;
  }
}

TEST(ExecGates, PolicyCheckAllowsAndRefusesWithTheExactTexts) {
  auto allow = policy(ExecSecurityMode::Allowlist);
  allow.allowed_commands = {"python3"};
  auto refused = [](std::string_view name) {
    return "Command '" + std::string(name) +
           "' is not in the exec allowlist. Add it to exec_policy.allowed_commands or "
           "exec_policy.safe_bins.";
  };
  const std::string unnamed =
      "Command names no program the exec allowlist can check (an empty name, a folder, or a "
      "command built at run time)";
  test_support::TestDir dir;
  const std::string own_ls = (dir.path() / "ls").string();
  std::filesystem::copy_file("/bin/ls", own_ls);
  struct Case {
    ExecPolicy policy;
    std::string command;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {policy(ExecSecurityMode::Deny), "", "Shell execution is disabled (exec_policy.mode = deny)"},
      {policy(ExecSecurityMode::Deny), "ls",
       "Shell execution is disabled (exec_policy.mode = deny)"},
      {allow, "cat notes.txt", std::nullopt},
      {allow, "/usr/bin/ls -l", std::nullopt},
      {allow, "python3 x.py", std::nullopt},
      {allow, "   ", std::nullopt},
      {allow, "tools/ x", unnamed},
      // The name is the one the program runs under once quotes and escapes are removed.
      {allow, "print\\env HOME", refused("printenv")},
      {allow, "e\\ f", refused("e f")},
      {allow, "\v", refused("\v")},
      {allow, "'' ls", unnamed},
      {allow, "cat 'open", "Command contains unmatched quotes or invalid shell syntax"},
      // A program that runs another one has that one checked too.
      {allow, "env printenv HOME", refused("printenv")},
      {allow, "env -i A=1 -u B curl x", refused("curl")},
      {allow, "env -S 'curl x'", unnamed},
      {allow, "xargs -n 1 rm", refused("rm")},
      {allow, "find . -name x -execdir rm x", refused("rm")},
      {allow, "env ls -l", std::nullopt},
      // Safe programs that start programs of their own: the program they start is checked,
      // and one written in a script of theirs cannot be.
      {allow, "rg --pre printenv x .", refused("printenv")},
      {allow, "sort --compress-program=printenv notes.txt", refused("printenv")},
      {allow, "awk system(\"printenv\") notes.txt", unnamed},
      {allow, "awk -f prog.awk notes.txt", unnamed},
      {allow, "sed -n '1e printenv' notes.txt", unnamed},
      {allow, "sed 's/x/printenv/e' notes.txt", unnamed},
      {allow, "sed -e 's/a/b/' -e 'w out.txt' notes.txt", unnamed},
      {allow, "sed --file=prog.sed notes.txt", unnamed},
      {allow, "sed -n -e 's/we/us/gp' -e '$=' notes.txt", std::nullopt},
      {allow, "awk -F: '$1 == \"x\"' notes.txt", std::nullopt},
      {allow, "rg -n pre notes.txt", std::nullopt},
      // A path runs that file: only the file the name finds on the search path is the program.
      {allow, own_ls + " -l", refused(own_ls)},
      {allow, "LS",
       "Command 'LS' is not in the exec allowlist. Add it to exec_policy.allowed_commands or "
       "exec_policy.safe_bins."},
      {allow, "curl http://x",
       "Command 'curl' is not in the exec allowlist. Add it to exec_policy.allowed_commands or "
       "exec_policy.safe_bins."},
      {allow, "ls | wc",
       "Command blocked: contains pipe operator. Shell metacharacters are not allowed in Allowlist "
       "mode."},
      {policy(ExecSecurityMode::Full), "ls | wc > out", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_exec_policy(c.command, c.policy), c.refusal) << c.command;
}

TEST(ExecGates, EveryToolThatStartsAProgramPassesTheSameGates) {
  ToolFixture fixture;
  fixture.context.exec_policy = policy(ExecSecurityMode::Deny);
  const std::string denied =
      " blocked: Shell execution is disabled (exec_policy.mode = deny). Current "
      "exec_policy.mode = 'Deny'. To allow shell commands, set exec_policy.mode = 'full' in the "
      "agent manifest or config.toml.";
  auto shell = shell_exec({{"command", "touch ran.txt"}}, fixture.context);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error(), "shell_exec" + denied);
  auto started = process_start({{"command", "sleep"}, {"args", {"5"}}}, fixture.context);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "process_start" + denied);
  EXPECT_TRUE(fixture.manager->list_processes("agent-a").empty());

  std::ofstream(fixture.workspace() / "job.sh") << "echo ran > ran.txt\n";
  auto script = script_run({{"script", "job.sh"}}, fixture.context);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error(), "script_run" + denied);
  EXPECT_FALSE(std::filesystem::exists(fixture.workspace() / "ran.txt"));

  fixture.context.exec_policy = policy(ExecSecurityMode::Allowlist);
  auto python = script_run({{"script", "job.sh"}}, fixture.context);
  ASSERT_FALSE(python);
  EXPECT_NE(python.error().find("is not in the exec allowlist"), std::string::npos)
      << python.error();

  // The allowlist decides on the words process_start runs, not on their text joined with
  // blanks: here xargs reads a file named ' and runs printenv.
  std::ofstream(fixture.workspace() / "'") << "HOME\n";
  auto hidden = process_start(
      {{"command", "xargs"}, {"args", {"-a", "'", "printenv", "'"}}, {"cwd", fixture.workspace()}},
      fixture.context);
  ASSERT_FALSE(hidden);
  EXPECT_NE(hidden.error().find("Command 'printenv' is not in the exec allowlist"),
            std::string::npos)
      << hidden.error();

  fixture.context.exec_policy.reset();
  auto tainted = process_start({{"command", "sh"}, {"args", {"-c", "curl x"}}}, fixture.context);
  ASSERT_FALSE(tainted);
  EXPECT_EQ(tainted.error(),
            "Taint violation: taint violation: label 'ExternalNetwork' from source "
            "'llm_tool_call' is not allowed to reach sink 'shell_exec'");
  auto piped = process_start({{"command", "sh"}, {"args", {"-c", "ls | wc"}}}, fixture.context);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error(),
            "process_start blocked: command contains pipe operator. Shell metacharacters (pipes, "
            "redirects, etc.) require exec_policy.mode = 'full' in the agent manifest.");

  // The shell guards hold for the process tools as for shell_exec: no file outside the roots
  // (nor a folder to start in), no kill of what the agent did not start.
  fixture.context.exec_policy = policy(ExecSecurityMode::Full);
  const std::vector<json> refused = {
      {{"command", "cat"}, {"args", {"/etc/hostname"}}},
      {{"command", "cat"}, {"args", {"hostname"}}, {"cwd", "/etc"}},
      {{"command", "sh"}, {"args", {"-c", "kill -9 -1"}}},
  };
  for (const auto& input : refused) {
    auto outcome = process_start(input, fixture.context);
    ASSERT_FALSE(outcome) << input.dump();
    EXPECT_TRUE(outcome.error().starts_with("shell_p")) << outcome.error();
  }
  EXPECT_TRUE(fixture.manager->list_processes("agent-a").empty());
}

}  // namespace
}  // namespace velmiros::runtime::tools
