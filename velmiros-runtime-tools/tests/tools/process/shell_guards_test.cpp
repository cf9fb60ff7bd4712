// The shell guards with a recording audit: paths a command names in every form, the home's
// protected files, process entries and links, warn mode, and the kill guard.
#include "velmiros/runtime/tools/process/shell_guards.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tool_test_support.hpp"

namespace velmiros::runtime::tools {
namespace {

using types::ShellPathGuardMode;
using types::ShellPidGuardMode;

struct RecordingAudit : ShellGuardAudit {
  std::vector<std::string> events;
  void append_audit(const std::optional<std::string>&, std::string_view event,
                    std::string_view message, std::string_view outcome) override {
    events.push_back(std::string(event) + "|" + std::string(outcome) + "|" + std::string(message));
  }
};

// A command in direct (allowlist) or shell form, and the refusal the guards give it.
struct GuardCase {
  bool direct;
  std::string command;
  std::optional<std::string> refusal;
};

void expect_guards(ShellGuardRequest request, const std::vector<GuardCase>& cases) {
  for (const auto& c : cases) {
    request.direct_form = c.direct;
    request.command = c.command;
    EXPECT_EQ(apply_shell_guards(request), c.refusal) << c.command;
  }
}

std::string outside(std::string_view path, std::string_view context, int extras = 0) {
  return "shell_path_guard[PATH_OUTSIDE_ALLOWLIST] path=" + std::string(path) +
         " context=" + std::string(context) + " extra_prefix_rules=" + std::to_string(extras) +
         " | hint: use workspace-relative paths, `vesk-library/...` in file tools, or add a root "
         "to [exec_policy].extra_allowed_path_prefixes in config.toml or the agent manifest.";
}

TEST(PathGuard, JudgesTheAbsolutePathsACommandNames) {
  ToolFixture fixture;
  std::string ws = fixture.workspace().string();
  std::filesystem::create_directories(fixture.dir.path() / "other");
  std::filesystem::create_symlink(fixture.dir.path() / "other", fixture.workspace() / "link");
  ShellGuardRequest request;
  request.workspace_root = fixture.workspace();
  request.environment = &fixture.daemon_env;
  request.pid_mode = ShellPidGuardMode::Off;

  struct Case {
    std::string command;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"cat " + ws + "/a.txt", std::nullopt},
      {"cat \"" + ws + "/new/out.txt\"", std::nullopt},
      {"cat /etc/passwd", outside("/etc/passwd", "argv_token")},
      {"cat " + ws + "2/x", outside(ws + "2/x", "argv_token")},
      {"cat " + ws + "/../other/x", outside(ws + "/../other/x", "argv_token")},
      {"cat " + ws + "/link/secret", outside(ws + "/link/secret", "argv_token")},
      {"grep -E /foo.*/ file", std::nullopt},
      {"ls /", outside("/", "argv_token")},
      {"gcc -I/usr/include x.c", outside("/usr/include", "argv_token")},
      {"tool --out=/opt/sdk/y", outside("/opt/sdk/y", "argv_token")},
      {"cat ~/notes", std::nullopt},
  };
  for (const auto& c : cases) {
    request.command = c.command;
    EXPECT_EQ(apply_shell_guards(request), c.refusal) << c.command;
  }

  // What the guard cannot split it cannot judge: refused in enforce mode; warn mode reports
  // what the raw patterns find.
  request.direct_form = false;
  request.command = "cat '/etc/x";
  EXPECT_EQ(apply_shell_guards(request),
            "Command contains unmatched quotes or invalid shell syntax");
  request.path_mode = ShellPathGuardMode::Warn;
  request.command = "cc '-I/opt/x --sysroot=/opt/y";
  EXPECT_EQ(apply_shell_guards(request), std::nullopt);
  request.path_mode = ShellPathGuardMode::Enforce;

  request.direct_form = true;
  request.extra_prefixes = {"  ", "/etc"};
  request.command = "cat /etc/passwd /var/x";
  EXPECT_EQ(apply_shell_guards(request), outside("/var/x", "argv_token", 1));
}

// The forms in which a shell command reaches a file: each is judged where the child meets it.
TEST(PathGuard, JudgesEveryFormInWhichTheShellReachesAFile) {
  ToolFixture fixture;
  const std::string ws = fixture.workspace().string();
  const std::string up = ws + "/../../../../../../../../../..";  // far above the root
  std::filesystem::create_directories(fixture.workspace() / "sub");
  ShellGuardRequest request;
  request.workspace_root = fixture.workspace();
  request.environment = &fixture.daemon_env;
  request.pid_mode = ShellPidGuardMode::Off;
  const std::string unsplittable = "Command contains unmatched quotes or invalid shell syntax";

  const std::vector<GuardCase> cases = {
      {false, "cat</etc/hostname", outside("/etc/hostname", "argv_token")},
      {false, "cat /etc/hostnam[e]", outside("/etc/hostname", "argv_token")},
      {false, "cat /etc/host{name,s}", outside("/etc/hostname", "argv_token")},
      {false, "cat " + up.substr(ws.size() + 1) + "/etc/hostname",
       outside(up + "/etc/hostname", "argv_token")},
      {true, "cat " + up.substr(ws.size() + 1) + "/etc/hostname",
       outside(up + "/etc/hostname", "argv_token")},
      {false, "cd " + up.substr(ws.size() + 1) + " && cat etc/hostname", outside(up, "argv_token")},
      {false, "cd sub && cat ../../x", outside(ws + "/sub/../../x", "argv_token")},
      {false, "cd /etc; cat hostname", outside("/etc", "argv_token")},
      {false, "cat /etc/hostname \\", unsplittable},
      {false, "sh -c \"sh -c 'sh -c \\\"sh -c \\\\\\\"sh -c ls\\\\\\\"\\\"'\"", unsplittable},
      {false, "cat <<EOF\nit's\nEOF\ncat /etc/hostname", outside("/etc/hostname", "argv_token")},
      {false, "FOO=/etc/hostname sh -c 'cat $FOO'", outside("/etc/hostname", "argv_token")},
      {false, "cat $HOME/x", outside(fixture.dir.path().string() + "/x", "argv_token")},
      {false, "tool --in=../x", outside(ws + "/../x", "argv_token")},
      {false, "ls 2>/dev/null >&2 sub", std::nullopt},
      {false, "cat > notes.txt <<'EOF'\nit's /etc/passwd\nEOF", std::nullopt},
      {false, "cd sub && ls .. *", std::nullopt},
      {false, "find . -name '*.py' | xargs wc -l > counts.txt 2>&1", std::nullopt},
      {false, "echo \"$(date) $HOME\" && python3 -c \"print('a')\"", std::nullopt},
      {false, "export PATH=\"$PATH:/opt/tool/bin\"; for f in *.txt; do wc -l \"$f\"; done",
       std::nullopt},
      {false, "bash -lc 'cd sub && ls -la' && (cd sub; ls) && ls 2>&1 | tail -5", std::nullopt},
  };
  expect_guards(request, cases);
}

// A daemon home with its secrets and configuration, agent-a's workspace inside it, and a path
// guard request for agent-a there.
struct DaemonHome {
  std::filesystem::path home, workspace;
  ShellGuardRequest request;
};
DaemonHome daemon_home(ToolFixture& fixture) {
  DaemonHome out{.home = fixture.dir.path() / ".velmiros"};
  out.workspace = out.home / "workspaces" / "agent-a";
  std::filesystem::create_directories(out.workspace);
  for (auto file : {"secrets.env", "config.toml"}) std::ofstream(out.home / file) << "x";
  fixture.daemon_env.set("VELMIROS_HOME", out.home.string());
  out.request.workspace_root = out.workspace;
  out.request.home_dir = out.home;
  out.request.environment = &fixture.daemon_env;
  out.request.pid_mode = ShellPidGuardMode::Off;
  return out;
}

std::string closed(const std::string& path) {
  return "shell_path_guard[PROTECTED_PATH] path=" + path +
         " | the daemon's configuration, secrets and databases and other agents' data are "
         "closed to shell commands as they are to the file tools.";
}

// The daemon's secrets, configuration and databases and other agents' folders stay closed to
// the shell in every path form, as they are to the file tools, in warn mode too.
TEST(PathGuard, RefusesTheProtectedFilesOfTheHomeInEveryPathForm) {
  ToolFixture fixture;
  auto [home, ws, request] = daemon_home(fixture);
  std::filesystem::create_directories(home / "workspaces" / "agent-b");
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "skills");
  for (auto file : {"data/velmiros.db", "skills/a.md"}) std::ofstream(home / file) << "x";
  const std::string h = home.string(), w = ws.string();
  const std::vector<GuardCase> cases = {
      {true, "cat " + h + "/secrets.env", closed(h + "/secrets.env")},
      {true, "cat " + h + "/config.toml", closed(h + "/config.toml")},
      {true, "cat ../../secrets.env", closed(w + "/../../secrets.env")},
      {true, "cat ../agent-b/notes.md", closed(w + "/../agent-b/notes.md")},
      {false, "cat ~/.velmiros/secrets.env", closed(h + "/secrets.env")},
      {false, "cat \"$HOME/.velmiros/config.toml\"", closed(h + "/config.toml")},
      {false, "cat ../../secret*", closed(w + "/../../secrets.env")},
      {false, "cd ../.. && cat secrets.env", closed(w + "/../..")},
      {false, "sqlite3 " + h + "/data/velmiros.db .dump", closed(h + "/data/velmiros.db")},
      // Handed the home folder, a command reaches every secret in it by names never written.
      {true, "tar -C " + h + " -cf - secrets.env", closed(h)},
      {false, "find " + h + " -name '*.env' -exec cat {} \\;", closed(h)},
      {false, "grep -r sk- " + h + "/", closed(h + "/")},
      {false, "env F=" + h + "/secrets.env sh -c 'cat $F'", closed(h + "/secrets.env")},
      {false, "env -i F=" + h + "/secrets.env sh -c 'cat \"$F\"'", closed(h + "/secrets.env")},
      {true, "cat " + h + "/skills/a.md", std::nullopt},
      {true, "cat notes.md", std::nullopt},
  };
  for (auto mode : {ShellPathGuardMode::Enforce, ShellPathGuardMode::Warn}) {
    request.path_mode = mode;
    expect_guards(request, cases);
  }
}

// What a command reaches through the process entries (/proc/<pid>, /proc/self, /dev/fd), a
// link it makes, or a path built from variables is judged as the path it names, in warn mode
// too; a folder that cd moves to but nobody can know leaves the rest unjudgeable.
TEST(PathGuard, ClosesProcessEntriesLinksAndPathsBuiltFromVariables) {
  ToolFixture fixture;
  auto [home, ws, request] = daemon_home(fixture);
  auto process_entry = [](const std::string& path) {
    return "shell_path_guard[PROCESS_ENTRY] path=" + path +
           " | the entries of running processes (/proc/<pid>, /proc/self, /dev/fd) hold the "
           "daemon's environment and memory and are closed to shell commands.";
  };
  const std::string unknown_folder =
      "shell_path_guard[UNKNOWN_FOLDER] | the folder `cd` moves to is built at run time, so "
      "the paths after it cannot be checked. Write the folder in the command.";
  const std::string h = home.string(), w = ws.string();
  const std::string daemon = "/proc/" + std::to_string(::getpid());
  const std::string up = "../../../../../../../../../../../..";
  const std::vector<GuardCase> cases = {
      {false, "cat " + daemon + "/environ", process_entry(daemon + "/environ")},
      {true, "cat " + up + daemon + "/environ", process_entry(w + "/" + up + daemon + "/environ")},
      {false, "cat /proc/self/cwd/../../secrets.env",
       process_entry("/proc/self/cwd/../../secrets.env")},
      {false, "cat /dev/fd/3/secrets.env 3<" + h, process_entry("/dev/fd/3/secrets.env")},
      {false, "cat ${UNSET:-" + h + "/secrets.env}", closed(h + "/secrets.env")},
      {false, "F=" + h + "/secrets; cat ${F}.env", closed(h + "/secrets.env")},
      {false, "for p in config; do cat ~/.velmiros/$p.toml; done", closed(h + "/config.toml")},
      {false, "export F=" + h + "/secrets; cat $F.env", closed(h + "/secrets.env")},
      {false, "ln -s " + h + " s && cat s/secrets.env", closed(h)},
      {false, "cd $(echo " + h + ") && cat secrets.env", unknown_folder},
      {false, "echo x >/dev/stderr 2>/dev/stdout </dev/stdin", std::nullopt},
      {false, "ln -s notes n && cat ${UNSET:-notes} $PWD", std::nullopt},
      {false, "sh -c 'cat " + h + "/secrets.env'", closed(h + "/secrets.env")},
      {false, "bash -c \"cd " + h + "; cat config.toml\"", closed(h)},
      {false, "cd " + h + "/skills; cd " + w + "; cd -; cat ../secrets.env",
       closed(h + "/skills/../secrets.env")},
  };
  for (auto mode : {ShellPathGuardMode::Enforce, ShellPathGuardMode::Warn}) {
    request.path_mode = mode;
    expect_guards(request, cases);
  }
}

TEST(PathGuard, WarnModeReportsEveryOutsidePathAndLetsTheCommandRun) {
  ToolFixture fixture;
  RecordingAudit audit;
  ShellGuardRequest request;
  request.workspace_root = fixture.workspace();
  request.environment = &fixture.daemon_env;
  request.path_mode = ShellPathGuardMode::Warn;
  request.audit = &audit;
  request.command = "cat /etc/a /etc/b /etc/a";
  auto before = shell_guard_counters().path_warn_events.load();
  EXPECT_EQ(apply_shell_guards(request), std::nullopt);
  EXPECT_EQ(shell_guard_counters().path_warn_events.load() - before, 2u);
  ASSERT_EQ(audit.events.size(), 2u);
  EXPECT_EQ(audit.events[0],
            "path_warn|warn_only|" + outside("/etc/a", "argv_token") + " argv_token_context");
}

TEST(PidGuard, LetsAnAgentKillOnlyItsOwnLiveChildren) {
  ToolFixture fixture;
  RecordingAudit audit;
  auto own = fixture.manager->start_persistent_process("agent-a", "sleep", {"30"},
                                                       {{"PATH", "/usr/bin:/bin"}}, {});
  auto other = fixture.manager->start_persistent_process("agent-b", "sleep", {"30"},
                                                         {{"PATH", "/usr/bin:/bin"}}, {});
  ASSERT_TRUE(own && other);
  std::string own_pid = std::to_string(*fixture.manager->os_pid(*own));
  std::string other_pid = std::to_string(*fixture.manager->os_pid(*other));

  ShellGuardRequest request;
  request.path_mode = ShellPathGuardMode::Off;
  request.agent_id = "agent-a";
  request.process_manager = fixture.manager.get();
  request.audit = &audit;
  request.environment = &fixture.daemon_env;
  auto not_owned = [](const std::string& pid) {
    return "shell_pid_guard: PID " + pid +
           " is not a `process_start` child owned by this agent. Use `process_kill` with the "
           "`process_id` from `process_list`.";
  };
  const std::string pkill =
      "shell_pid_guard: `pkill` / `killall` are blocked in shell_exec — they can terminate "
      "unrelated host processes. Use `process_kill` with a `process_id` from `process_start` / "
      "`process_list`.";
  auto unverifiable = [](const std::string& target) {
    return "shell_pid_guard: `kill` target " + target +
           " is not a process id; negative, zero and non-numeric targets can reach processes "
           "this agent did not start. Use `process_kill` with the `process_id` from "
           "`process_list`.";
  };
  const std::string kill_no_target =
      "shell_pid_guard: `kill` without a process id written in the command cannot be "
      "verified. Use `process_kill` with the `process_id` from `process_list`.";
  auto built_at_run_time = [](const std::string& word) {
    return "shell_pid_guard: the program of a command is built at run time (" + word +
           ") and cannot be verified. Write the program's name in the command.";
  };
  const std::string pkill_shell =
      "shell_pid_guard: `pkill` / `killall` are blocked in unrestricted shell_exec. Use "
      "`process_kill` with a `process_id` from `process_start` / `process_list`.";
  const std::vector<GuardCase> cases = {
      {true, "kill " + own_pid, std::nullopt},
      {true, "kill -9 " + other_pid, not_owned(other_pid)},
      {true, "kill -l", std::nullopt},
      {true, "PKILL node", pkill},
      {true, "/usr/bin/killall x", pkill},
      {true, "taskkill /PID " + other_pid + " /F", not_owned(other_pid)},
      {true, "taskkill /IM app.exe /F", std::nullopt},
      {true, "echo \"open", "Command contains unmatched quotes or invalid shell syntax"},
      {true, "   ", "Empty command after parsing"},
      {false, "ps aux; pkill -f worker", pkill_shell},
      {false, "echo mypkill; xkill 5", std::nullopt},
      {false, "cd work && kill " + other_pid + " " + own_pid, not_owned(other_pid)},
      {false, "cd work && kill " + own_pid + " " + other_pid, not_owned(other_pid)},
      {false, "kill " + own_pid + " " + other_pid, not_owned(other_pid)},
      // Targets that are no process id reach processes nobody verified: -1 is every process
      // of the user, 0 the caller's group; substitutions, jobs and names are unknown.
      {true, "kill -9 -1", unverifiable("-1")},
      {true, "kill -s KILL -- -1", unverifiable("-1")},
      {true, "kill 0", unverifiable("0")},
      {true, "kill %1", unverifiable("%1")},
      {true, "kill -9 " + own_pid + " -1", unverifiable("-1")},
      {false, "kill -9 $(pgrep sleep)", unverifiable("$")},
      {false, "kill -9 $PPID", unverifiable("$PPID")},
      {false, "kill `cat pid`", kill_no_target},
      {false, "echo -1 | xargs kill", kill_no_target},
      // A shell or another program that runs the next command can carry a kill.
      {true, "sh -c 'kill -9 -1'", unverifiable("-1")},
      {true, "env kill -TERM -1", unverifiable("-1")},
      {false, "timeout 5 kill " + other_pid, not_owned(other_pid)},
      {false, "find . -name x -exec kill {} ;", unverifiable("{}")},
      {true, "sh -c 'pkill node'", pkill},
      // The name the shell runs after its quote and escape removal, behind assignments,
      // redirections and reserved words, or held in a variable.
      {true, "k\\ill -9 -1", unverifiable("-1")},
      {false, "ki\\ll -9 -1", unverifiable("-1")},
      {false, "killal\\l node", pkill_shell},
      {false, "X=1 kill -9 -1", unverifiable("-1")},
      {false, ">/dev/null kill -9 -1", unverifiable("-1")},
      {false, "if kill -9 -1; then :; fi", unverifiable("-1")},
      {false, "K=kill; $K -9 -1", unverifiable("-1")},
      {false, "K='kill -9'; $K -1", unverifiable("-1")},
      {false, "$(echo kill) -9 -1", built_at_run_time("$(...)")},
      {false, "`echo kill` -9 -1", built_at_run_time("`...`")},
      {false, "for k in kill; do $k -9 -1; done", built_at_run_time("$k")},
      // Behind a wrapper, the values of its options and its operands come before the program.
      {false, "K=kill; sudo -u root $K -9 -1", unverifiable("-1")},
      {false, "K=kill; timeout -k 1 5s $K -9 -1", unverifiable("-1")},
      {false, "K=kill; env -u HOME nice -n 5 $K -9 -1", unverifiable("-1")},
      {false, "sudo -g wheel $(echo kill) -9 -1", built_at_run_time("$(...)")},
      {false, "sudo -u root ls -la && timeout 5s echo $HOME", std::nullopt},
      {false, "kill " + own_pid + " 2>/dev/null", std::nullopt},
      {false, "\"$HOME/bin/x\" a && $PWD/run.sh", std::nullopt},
      {true, "kill -9 " + own_pid, std::nullopt},
      {false, "sh -c \"kill " + own_pid + "\"", std::nullopt},
      // kill as a word of another command is no kill.
      {true, "grep -n kill notes.txt", std::nullopt},
      {false, "echo kill the bug; git log --grep kill", std::nullopt},
  };
  expect_guards(request, cases);

  // Without an agent kill targets cannot be verified, in either form.
  request.agent_id.reset();
  for (bool direct : {true, false}) {
    request.direct_form = direct;
    request.command = "kill " + own_pid;
    EXPECT_EQ(apply_shell_guards(request),
              "shell_pid_guard: cannot verify `kill` targets without an agent context.");
  }
  request.direct_form = false;
  request.command = "echo taskkill";
  EXPECT_EQ(apply_shell_guards(request),
            "shell_pid_guard: cannot verify `taskkill` without an agent context.");
  EXPECT_FALSE(audit.events.empty());
  EXPECT_TRUE(audit.events.back().starts_with("pid_enforce|denied|"));

  // An exited child no longer makes its pid owned.
  request.agent_id = "agent-a";
  request.direct_form = true;
  ASSERT_TRUE(fixture.manager->kill_persistent_process(*own));
  request.command = "kill " + own_pid;
  EXPECT_EQ(apply_shell_guards(request), not_owned(own_pid));
}

}  // namespace
}  // namespace velmiros::runtime::tools
