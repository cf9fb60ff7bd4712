// The child-process layer: captured streams and exit codes, the environment built for a child,
// standard input, output caps, time-outs and stops that end the whole group, and start failures.
#include "velmiros/base/process/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

// Options for running a script under /bin/sh with only PATH set. The 10 s limit keeps a hung
// script from hanging the suite; tests shorten or lift it where time matters.
ChildOptions shell(std::string script) {
  ChildOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = 10s;
  return options;
}

// A process is gone when it no longer exists or is a zombie waiting for its new parent.
bool is_gone(int pid) {
  // Polls 100 times, 10 ms apart, because an ended process may stay visible for a moment. A
  // process that lives on therefore costs about a second before the answer is false.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or parentheses, so the last ')' is the one to look for. In "42 (sh) Z 1" it is at
    // index 6 and the state at index 8.
    auto close_paren = line.rfind(')');
    if (close_paren != std::string::npos && line.substr(close_paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
  auto result = run_child(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_FALSE(result->success());
  EXPECT_EQ(result->stdout_text, "out\n");
  EXPECT_EQ(result->stderr_text, "err\n");
  EXPECT_FALSE(result->timed_out);

  // $$ is the shell's own pid, so the child dies by a signal: there is no exit code at all, and
  // the signal is reported in its place.
  auto killed = run_child(shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_EQ(killed->term_signal, SIGKILL);
}

TEST(ChildProcess, ASharedConsoleTakesTheChildsLinesAndNothingIsCaptured) {
  auto options = shell("echo out; echo err >&2; exit 3");
  options.share_output = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Both captures are taken back before the first check, so that a failure message reaches the
  // real output.
  auto result = run_child(options);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string complained = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(printed, "out\n");
  EXPECT_EQ(complained, "err\n");
  EXPECT_EQ(result->stdout_text, "");
  EXPECT_EQ(result->stderr_text, "");
}

TEST(ChildProcess, GetsOnlyTheEnvironmentBuiltForItAndFindsTheProgramOnItsPath) {
  ChildOptions options;
  options.program = "env";
  options.environment = {{"PATH", "/usr/bin:/bin"}, {"ONLY_THIS", "1"}};
  auto result = run_child(options);
  ASSERT_TRUE(result) << result.error().text();
  // env has no slash in its name, so it must be found through PATH. The comparison covers the
  // whole output: one inherited variable more, or another order, would fail it.
  EXPECT_EQ(result->stdout_text, "ONLY_THIS=1\nPATH=/usr/bin:/bin\n");

  options.program = "no-such-program-velmiros";
  auto missing = run_child(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  test_support::TestDir dir;
  auto in_dir = shell("pwd");
  in_dir.working_directory = dir.path();
  EXPECT_EQ(run_child(in_dir)->stdout_text, dir.path().string() + "\n");
}

TEST(ChildProcess, FeedsStandardInputEvenWhenTheChildStopsReading) {
  // 300 KiB is more than a pipe holds by default on Linux, so input and output must move in turns.
  // Writing it all before reading would leave cat stuck on its full output and the parent stuck on
  // cat's input.
  std::string big(300 * 1024, 'x');
  auto cat = shell("cat");
  cat.stdin_data = big;
  // Zero means no cap here: all 307200 bytes must come back.
  cat.max_output_bytes = 0;
  auto echoed = run_child(cat);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_text, big);
  EXPECT_FALSE(echoed->stdin_error);

  auto ignores = shell("exit 0");
  ignores.stdin_data = big;
  auto result = run_child(ignores);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0);
  // The input it never read is a failed write, told apart from its clean exit.
  ASSERT_TRUE(result->stdin_error);
  EXPECT_EQ(*result->stdin_error, std::errc::broken_pipe);
}

TEST(ChildProcess, CapsOutputAndLineLength) {
  // The exit code of a pipeline is that of its last command, head, so the broken pipe that ends
  // yes does not show in it.
  auto flood = shell("yes abcdefghij | head -c 200000");
  flood.max_output_bytes = 1000;
  auto capped = run_child(flood);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->stdout_text.size(), 1000u);
  EXPECT_TRUE(capped->stdout_truncated);
  EXPECT_EQ(capped->exit_code, 0);  // the rest was read, so the writer was never blocked

  auto lines = shell("printf 'short\\nmuch longer line\\nok\\n'; printf 'abcdefgh' >&2");
  // The limit counts the text without its line feed: "short" has exactly 5 bytes and passes whole,
  // "much longer line" becomes "much " and keeps its line feed. The unfinished stderr line is cut
  // too, and gets no line feed added.
  lines.max_line_length = 5;
  auto cut = run_child(lines);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->stdout_text, "short\nmuch \nok\n");
  EXPECT_TRUE(cut->stdout_truncated);
  EXPECT_EQ(cut->stderr_text, "abcde");
}

// The time-out ends the child's whole tree: what ignores TERM gets KILL, and what escaped the
// child's process group and session (setsid, a background shell) is still below the keeper.
TEST(ChildProcess, TimeOutEndsTheWholeTree) {
  struct Case {
    std::string name;
    std::string script;  // prints the pids of what it starts
    int signal;          // that ended the child itself
  };
  const Case cases[] = {
      {"a child that ignores TERM", "sleep 30 & echo $!; trap '' TERM; while :; do sleep 1; done",
       SIGKILL},
      {"processes that left the group and the session",
       "setsid sh -c 'sleep 30 & echo $!'; sh -c 'sleep 30 & echo $!' & sleep 30", SIGTERM},
  };
  for (const auto& c : cases) {
    auto options = shell(c.script);
    // 500 ms of running plus 200 ms of grace stays well below the 3 s bound, while waiting for one
    // of the 30 s sleeps would break it.
    options.timeout = 500ms;
    options.kill_grace = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto result = run_child(options);
    ASSERT_TRUE(result) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    EXPECT_TRUE(result->timed_out) << c.name;
    EXPECT_EQ(result->term_signal, c.signal) << c.name;
    // What the child printed before the time-out must still be in the result, as the pids are read
    // from there.
    std::istringstream pids(result->stdout_text);
    int left = 0;
    while (pids >> left) {
      EXPECT_TRUE(is_gone(left)) << c.name << ": " << left;
      ::kill(left, SIGKILL);
    }
    // With no pids printed the loop above would check nothing and pass, so the output must not be
    // empty.
    EXPECT_FALSE(result->stdout_text.empty()) << c.name;
  }
}

TEST(ChildProcess, StopRequestEndsTheChildAtOnce) {
  std::stop_source stop;
  auto sleeper = shell("sleep 30");
  // With no time-out, only the stop request can end the sleep early.
  sleeper.timeout = kWaitForever;
  sleeper.stop = stop.get_token();
  // Declared after stop, which it uses by reference, so it is joined before stop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = run_child(sleeper);
  ASSERT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(result->stopped);
  EXPECT_EQ(result->term_signal, SIGTERM);
}

TEST(ChildProcess, WhatTheChildLeftInItsGroupEndsWhenItExits) {
  struct Case {
    std::string name;
    std::string script;  // prints the pid of what it leaves behind
    bool end_group;
  };
  const Case cases[] = {
      {"a background process holding the output", "sleep 20 & echo $!", true},
      {"a background process with its output elsewhere", "sleep 20 >/dev/null 2>&1 & echo $!",
       true},
      {"a background process that ignores TERM",
       "(trap '' TERM; while :; do sleep 1; done) >/dev/null 2>&1 & echo $!", true},
      {"a process in a session of its own", "setsid sleep 20 >/dev/null 2>&1 & echo $!", true},
      {"a service the caller means to leave running", "sleep 20 >/dev/null 2>&1 & echo $!", false},
  };
  for (const auto& c : cases) {
    auto options = shell(c.script);
    options.kill_grace = 300ms;
    options.end_group_at_exit = c.end_group;
    auto started = std::chrono::steady_clock::now();
    auto result = run_child(options);
    // In the first case the background sleep holds the output pipe open for 20 s. Waiting for end
    // of file after the shell's exit would break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->exit_code, 0) << c.name;
    const int left = std::stoi(result->stdout_text);
    // The same probe serves both outcomes: gone where the group is to be ended, still alive where
    // it is to be left. The kill after it clears away the service left running.
    EXPECT_EQ(is_gone(left), c.end_group) << c.name;
    ::kill(left, SIGKILL);
  }
}

TEST(ChildProcess, AChildThatCannotStartNamesTheRealCause) {
  test_support::TestDir dir;
  const auto file = dir.path() / "plain.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string name;
    std::string program;
    std::optional<std::filesystem::path> folder;
    std::string error;
  };
  const Case cases[] = {
      {"a missing working folder", "/bin/true", dir.path() / "missing",
       "chdir " + (dir.path() / "missing").string() + ": No such file or directory"},
      {"a working folder that is a file", "/bin/true", file,
       "chdir " + file.string() + ": Not a directory"},
      {"a missing program", "no-such-program-here", std::nullopt,
       "spawn no-such-program-here: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Taken for its environment and time limit only; the program and arguments are replaced below.
    auto options = shell("");
    options.program = c.program;
    options.args = {};
    options.working_directory = c.folder;
    auto result = run_child(options);
    ASSERT_FALSE(result) << c.name;
    // A missing folder and a missing program give the same system error, so the text must name the
    // step that failed, chdir or spawn, and what it was tried on.
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace velmiros::base

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, CountsTheOutputItDropsAndTellsThePidAtTheStart) {
  ChildOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "head -c 5000 /dev/zero"};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.max_output_bytes = 100;
  int started = 0;
  // Writes to a local of this test, which outlives the run. started begins at 0, so a positive
  // value shows the callback was called with a pid.
  options.on_start = [&](int pid) { started = pid; };
  auto result = run_child(options);
  ASSERT_TRUE(result);
  EXPECT_GT(started, 0);
  EXPECT_EQ(result->stdout_text.size(), 100u);
  EXPECT_TRUE(result->stdout_truncated);
  // The total counts dropped bytes as well: 100 kept and 4900 dropped make 5000.
  EXPECT_EQ(result->stdout_total_bytes, 5000u);
}

TEST(RunningChild, TakesInputAndIsEndedWithItsWholeGroup) {
  SpawnOptions options;
  options.program = "/bin/sh";
  // An ignored signal stays ignored in programs the shell starts, so the sleep also survives TERM.
  // The final wait keeps the shell alive after it has answered.
  options.args = {"-c", "trap '' TERM; read line; echo \"got $line\"; sleep 60 & wait"};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  auto child = RunningChild::spawn(options);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE((*child)->write_stdin("hello\n", 1s));
  std::string out;
  // One read may bring nothing yet or only part of the line, so the pieces are gathered until a
  // line feed arrives, with at most 200 tries.
  for (int i = 0; i < 200 && out.find('\n') == std::string::npos; ++i) {
    char buffer[64];
    ssize_t got = ::read((*child)->stdout_fd(), buffer, sizeof buffer);
    if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(out, "got hello\n");
  // The shell is still in its wait, so there is no exit to collect yet.
  EXPECT_FALSE((*child)->try_reap());
  int pid = (*child)->pid();
  EXPECT_TRUE((*child)->end_group(200ms));  // TERM is ignored: KILL was needed
  EXPECT_TRUE((*child)->reaped());
  // What was left of the group is gone once its new parent has reaped it.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // A negative pid addresses the whole process group, and signal 0 only asks whether it exists.
    // ESRCH means no member is left; a zombie not yet reaped would still count as one.
    gone = ::kill(-pid, 0) != 0 && errno == ESRCH;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);

  SpawnOptions missing;
  missing.program = "no-such-program-velmiros";
  EXPECT_EQ(RunningChild::spawn(missing).error().code, std::errc::no_such_file_or_directory);
}

TEST(RunningChild, DroppingTheHandleLeavesNothingRunning) {
  SpawnOptions options;
  options.program = "/bin/sh";
  // A background job of this shell leads no group, so setsid need not fork and $! stays the pid of
  // the escaped sleep. The exec turns the shell itself into the second sleep, under the pid the
  // handle knows.
  options.args = {"-c", "setsid sleep 60 >/dev/null 2>&1 & echo $!; exec sleep 60"};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  int pid = 0;
  std::string out;
  {
    auto child = RunningChild::spawn(options);
    ASSERT_TRUE(child);
    pid = (*child)->pid();
    // The handle must live until the escaped pid has been read, since leaving this block ends
    // everything.
    for (int i = 0; i < 200 && out.find('\n') == std::string::npos; ++i) {
      char buffer[64];
      ssize_t got = ::read((*child)->stdout_fd(), buffer, sizeof buffer);
      if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(10ms);
    }
  }
  // Checked once with no waiting: a zombie would still have its /proc entry, so dropping the
  // handle must have reaped the child before it returned.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  // stoi throws on empty text, so the test stops here if no pid arrived.
  ASSERT_FALSE(out.empty());
  const int escaped = std::stoi(out);
  EXPECT_TRUE(is_gone(escaped));  // it had left the group and the session
  ::kill(escaped, SIGKILL);
}

}  // namespace
}  // namespace velmiros::base
