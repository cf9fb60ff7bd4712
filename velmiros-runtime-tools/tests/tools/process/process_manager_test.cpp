// The process tools with real children: start, poll, write, list and kill, whole trees ended,
// reaping, the per-agent limit, bounded capture, and the base environment.
#include "velmiros/runtime/tools/process/process_manager.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool_test_support.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

// Starts real children (python3, sh, sleep, env) through the process tools or a ProcessManager and
// checks what a caller sees: reply texts, captured lines, pids and the registry. Children run on
// their own time, so tests wait with eventually before they assert on output or exit. Reading
// output takes the lines away, so a loop has to match or collect what each read returns, and a
// later read shows only what is new. The parse helper turns an error result into a recorded
// failure and null JSON, so a polling loop can go on without touching an absent value.
json parse(const ToolResult& result) {
  // The streamed error is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(result) << result.error();
  return result ? json::parse(*result) : json();
}

// Follows one child through its whole life. The steps depend on their order: each poll drains the
// output, and after the kill the id is unknown.
TEST(ProcessTools, StartPollWriteListAndKillARealChild) {
  ToolFixture fixture;
  auto& ctx = fixture.context;
  EXPECT_EQ(process_start({}, ctx).error(), "Missing 'command' parameter");
  // A context without a manager gets an error reply, not a crash, even when the command is given.
  ToolContext bare;
  EXPECT_EQ(process_start({{"command", "x"}}, bare).error(), "Process manager not available");

  ctx.exec_policy = types::ExecPolicy{};  // full mode: the script's newlines pass the gates
  // The -u keeps Python from buffering its output into the pipe; without it "ready" would not
  // arrive while the child waits on stdin. The number in args and the boolean in env check that
  // values other than strings do not make the start fail.
  auto started = process_start(
      {{"command", "python3"},
       {"args",
        {"-u", "-c",
         "import sys\nprint('ready')\nfor line in sys.stdin:\n print('got ' + line.strip())\n",
         8080}},
       {"env", {{"GREETING", "hi"}, {"DEBUG", true}}}},
      ctx);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, R"({"process_id":"proc_1","status":"started"})");

  // A poll made too early returns an empty array and the loop tries again; the poll that matches
  // has also consumed the line.
  ASSERT_TRUE(eventually([&] {
    auto polled = parse(process_poll({{"process_id", "proc_1"}}, ctx));
    return polled["stdout"] == json::array({"ready"});
  }));
  // The same line must not be reported twice, so this poll is empty although the child is still
  // running.
  EXPECT_EQ(*process_poll({{"process_id", "proc_1"}}, ctx), R"({"stderr":[],"stdout":[]})");

  // The data has no line end, yet the child answers only after a full line on its open stdin, so
  // the write has to supply the newline.
  EXPECT_EQ(*process_write({{"process_id", "proc_1"}, {"data", "one"}}, ctx),
            R"({"status": "written"})");
  // A value of the wrong type is reported in the same words as an absent one.
  EXPECT_EQ(process_write({{"process_id", "proc_1"}, {"data", 5}}, ctx).error(),
            "Missing 'data' parameter");
  ASSERT_TRUE(eventually([&] {
    return parse(process_poll({{"process_id", "proc_1"}}, ctx))["stdout"] ==
           json::array({"got one"});
  }));

  auto rows = parse(process_list({}, ctx));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "proc_1");
  EXPECT_EQ(rows[0]["alive"], true);
  EXPECT_TRUE(rows[0]["command"].get<std::string>().starts_with("python3 -u -c import sys"));

  // The copy shares the manager and differs only in the agent id, so the refusals below come from
  // ownership. The text is the one an unknown id gets, as the second kill further down shows.
  ToolContext other = ctx;
  other.agent_id = "agent-b";
  const std::string not_owned = "Process 'proc_1' not found or not owned by this agent";
  EXPECT_EQ(process_poll({{"process_id", "proc_1"}}, other).error(), not_owned);
  EXPECT_EQ(process_write({{"process_id", "proc_1"}, {"data", "x"}}, other).error(), not_owned);
  EXPECT_EQ(process_kill({{"process_id", "proc_1"}}, other).error(), not_owned);
  EXPECT_EQ(*process_list({}, other), "[]");

  // The pid is taken before the kill because the id no longer leads to a process afterwards.
  int pid = static_cast<int>(*fixture.manager->os_pid("proc_1"));
  EXPECT_EQ(fixture.registry->get(pid)->tool, "process_start");
  EXPECT_EQ(*process_kill({{"process_id", "proc_1"}}, ctx), R"({"status": "killed"})");
  // Checked without waiting: the kill may return only once the child has ended and its registry
  // entry is gone.
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(fixture.registry->get(pid));
  EXPECT_EQ(process_kill({{"process_id", "proc_1"}}, ctx).error(), not_owned);
  EXPECT_EQ(process_kill({{"process_id", 7}}, ctx).error(), "Missing 'process_id' parameter");
}

// An ignored signal stays ignored across exec, so the sleep started under the trap ignores TERM
// too. Only a signal that cannot be ignored ends these processes.
TEST(ProcessTools, KillEndsTheWholeTreeEvenWhenTheChildIgnoresTerm) {
  ToolFixture fixture;
  // The shell ignores TERM and leaves a grandchild that ignores it too.
  auto id = fixture.manager->start_persistent_process(
      "agent-a", "sh", {"-c", "trap '' TERM; sh -c \"trap '' TERM; echo $$; sleep 60\" & wait"},
      {{"PATH", "/usr/bin:/bin"}}, {});
  ASSERT_TRUE(id) << id.error().text();
  int grandchild = 0;
  // A read drains the lines, so the number is kept outside the lambda; zero means that no line has
  // come yet.
  ASSERT_TRUE(eventually([&] {
    auto out = fixture.manager->read_process_output(*id);
    if (out && !out->stdout_lines.empty()) grandchild = std::stoi(out->stdout_lines[0]);
    return grandchild != 0;
  }));
  int child = static_cast<int>(*fixture.manager->os_pid(*id));
  auto begun = std::chrono::steady_clock::now();
  // The 300 ms are the grace given to a child that will not react to TERM. The bound of 3 s below
  // shows that the kill does not wait for the 60 s sleep.
  ASSERT_TRUE(fixture.manager->kill_persistent_process(*id, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  EXPECT_FALSE(process_running(child));
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
}

TEST(ProcessTools, ExitedChildrenAreReapedNotAliveAndCountUntilKilled) {
  ToolFixture fixture;
  // A manager of its own brings the limit down to 2 but shares the fixture's registry, so the
  // registry check below sees its children.
  ProcessManager manager(fixture.registry, 2);
  auto quick = manager.start_persistent_process(
      "agent-a", "sh", {"-c", "echo bye; printf 'a\\r\\nb\\nc'"}, {{"PATH", "/usr/bin:/bin"}}, {});
  auto slow =
      manager.start_persistent_process("agent-a", "sleep", {"30"}, {{"PATH", "/usr/bin:/bin"}}, {});
  ASSERT_TRUE(quick && slow);
  int quick_pid = static_cast<int>(*manager.os_pid(*quick));
  ASSERT_TRUE(eventually([&] {
    auto rows = manager.list_processes("agent-a");
    return std::ranges::any_of(rows,
                               [&](const ProcessInfo& r) { return r.id == *quick && !r.alive; });
  }));
  // A child that has exited but has not been waited for still has its /proc entry, so a missing
  // entry proves the reaping.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(quick_pid)));  // reaped
  EXPECT_FALSE(fixture.registry->get(quick_pid));
  auto out = manager.read_process_output(*quick);
  ASSERT_TRUE(out);
  // The carriage return before a line end is removed, and the last "c" counts as a line although
  // no newline follows it.
  EXPECT_EQ(out->stdout_lines, (std::vector<std::string>{"bye", "a", "b", "c"}));

  // The exited process still counts until it is killed; then its place is free.
  const auto limit_reached = ProcessToolError::of(
      ProcessToolErrorKind::LimitReached, "Agent 'agent-a' already has 2 processes (max: 2)");
  auto refused =
      manager.start_persistent_process("agent-a", "sleep", {"30"}, {{"PATH", "/usr/bin:/bin"}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), limit_reached);
  // Killing an exited process succeeds and frees its place: slow and third then make 2, and the
  // fourth start is refused again.
  ASSERT_TRUE(manager.kill_persistent_process(*quick, std::chrono::milliseconds(300)));
  auto third =
      manager.start_persistent_process("agent-a", "sleep", {"30"}, {{"PATH", "/usr/bin:/bin"}}, {});
  ASSERT_TRUE(third) << third.error().text();
  auto fourth =
      manager.start_persistent_process("agent-a", "sleep", {"30"}, {{"PATH", "/usr/bin:/bin"}}, {});
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), limit_reached);
  // The limit is counted for each agent, so agent-b can start while agent-a is full.
  EXPECT_TRUE(
      manager.start_persistent_process("agent-b", "sleep", {"1"}, {{"PATH", "/usr/bin:/bin"}}, {}));

  // agent-b holds one of its two places, so this start gets past the limit and fails at the spawn
  // itself.
  auto missing = manager.start_persistent_process("agent-b", "no-such-program-xyz", {"a", "b"},
                                                  {{"PATH", "/usr/bin"}}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProcessToolErrorKind::SpawnFailed);
  EXPECT_TRUE(missing.error().text().starts_with(
      "Failed to start process `no-such-program-xyz` with args `a b`: No such file or directory "
      "Hint: the executable was not found on PATH"))
      << missing.error().text();
  // The hint follows the error's code, whatever its text.
  const auto code = [](std::errc e) { return std::make_error_code(e); };
  // With no arguments the "with args" part is left out. Permission denied has a hint of its own,
  // while the I/O error below gets none.
  EXPECT_EQ(spawn_failure_text("x", {}, code(std::errc::permission_denied)),
            "Failed to start process `x`: Permission denied Hint: permission denied when spawning "
            "— check file mode (chmod +x) or Gatekeeper / antivirus blocks on the binary path.");
  EXPECT_EQ(spawn_failure_text("x", {}, code(std::errc::io_error)),
            "Failed to start process `x`: Input/output error");
}

// Counting and taking a place must be one step: if two threads could both see 2 running, both
// would start and the agent would have 4. The sleeps outlast the test, so no place becomes free
// meanwhile.
TEST(ProcessTools, ConcurrentStartsOfOneAgentNeverPassTheLimit) {
  ToolFixture fixture;
  ProcessManager manager(fixture.registry, 3);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      if (manager.start_persistent_process("agent-a", "sleep", {"30"}, {{"PATH", "/usr/bin:/bin"}},
                                           {}))
        ++started;
    });
  }
  // The threads use locals by reference, so they are joined before the counter is read and before
  // those locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(manager.list_processes("agent-a").size(), 3u);
}

TEST(ProcessTools, CaptureIsBoundedAndSurvivesLongLinesAndInvalidUtf8) {
  ToolFixture fixture;
  auto id =
      fixture.manager->start_persistent_process("agent-a", "python3",
                                                {"-c",
                                                 "import sys\n"
                                                 "w = sys.stdout.buffer.write\n"
                                                 "w(b'x' * 200000 + b'\\n')\n"
                                                 "w(b'bad \\xff\\xfe\\n')\n"
                                                 "for i in range(1500): w(b'line %d\\n' % i)\n"},
                                                {{"PATH", "/usr/bin:/bin"}}, {});
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(eventually([&] {
    auto rows = fixture.manager->list_processes("agent-a");
    return !rows.empty() && !rows[0].alive;
  }));
  // The exit can be seen before the last bytes in the pipe have been read, so the reader gets a
  // moment more.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The output is read just once, at the end; an earlier read would take lines away and change the
  // count.
  auto out = fixture.manager->read_process_output(*id);
  ASSERT_TRUE(out);
  // 1502 lines arrived; each overflow dropped the oldest 100.
  ASSERT_LE(out->stdout_lines.size(), ProcessManager::kMaxLinesPerStream);
  EXPECT_EQ(out->stdout_lines.back(), "line 1499");
  // 1502 - 6 * 100 = 902. The very long line and the invalid one each count as a single line and
  // are among the 600 dropped.
  EXPECT_EQ(out->stdout_lines.size(), 902u);
}

TEST(ProcessTools, ChildrenGetTheBaseEnvironmentNotTheDaemonsSecrets) {
  ToolFixture fixture;
  // Only the name listed here may pass from the daemon's environment; OPENAI_API_KEY is not listed
  // and must not show up in the child.
  fixture.context.extra_env_names = {"VAULT_TOKEN"};
  auto started = process_start({{"command", "env"}, {"env", {{"MINE", "1"}}}}, fixture.context);
  ASSERT_TRUE(started);
  std::vector<std::string> lines;
  // Lines are collected over several reads, since MINE=1 may arrive in another read than the rest.
  ASSERT_TRUE(eventually([&] {
    auto out = fixture.manager->read_process_output("proc_1");
    if (out) lines.insert(lines.end(), out->stdout_lines.begin(), out->stdout_lines.end());
    return std::ranges::find(lines, "MINE=1") != lines.end();
  }));
  // Variables may be printed after MINE=1, so the remaining output is gathered first; otherwise a
  // forbidden one could be missed by the last check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto rest = fixture.manager->read_process_output("proc_1");
  lines.insert(lines.end(), rest->stdout_lines.begin(), rest->stdout_lines.end());
  EXPECT_NE(std::ranges::find(lines, "PATH=/usr/local/bin:/usr/bin:/bin"), lines.end());
  EXPECT_NE(std::ranges::find(lines, std::string("VAULT_TOKEN=") + kDaemonSecret), lines.end());
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("OPENAI_API_KEY")) << line;
}

}  // namespace
}  // namespace velmiros::runtime::tools
