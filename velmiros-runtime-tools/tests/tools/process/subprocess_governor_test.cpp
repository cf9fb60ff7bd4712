// The subprocess governor: stream caps and truncation counts, runs killed at their limit with what
// they started, output held by what was left behind, spawn failures, and the capped reader.
#include "velmiros/runtime/tools/process/subprocess_governor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

using namespace std::chrono_literals;

base::SpawnOptions shell(std::string script) {
  base::SpawnOptions command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.environment = {{"PATH", "/usr/bin:/bin"}};
  return command;
}

SubprocessLimits limits(std::uint64_t out_cap, std::uint64_t err_cap,
                        std::chrono::nanoseconds wall = 20s) {
  return {.max_stdout_bytes = out_cap, .max_stderr_bytes = err_cap, .wall_clock_limit = wall};
}

bool process_alive(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close_paren = line.rfind(')');
    if (close_paren != std::string::npos && line.substr(close_paren + 2, 1) == "Z") return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(SubprocessGovernor, KeepsEachStreamUpToItsCapAndCountsATruncatedRunOnce) {
  struct Case {
    std::string script;
    std::uint64_t out_cap, err_cap;
    std::string out, err;
    bool out_cut, err_cut;
    int exit_code;
  };
  const Case cases[] = {
      {"exit 0", 8, 8, "", "", false, false, 0},
      {"printf abc; printf de >&2; exit 7", 8, 8, "abc", "de", false, false, 7},
      {"printf 12345678", 8, 8, "12345678", "", false, false, 0},  // exactly the cap
      {"printf 123456789", 8, 8, "12345678", "", true, false, 0},  // one byte more
      {"printf x; printf y >&2", 0, 0, "", "", true, true, 0},
      {"true", 0, 0, "", "", false, false, 0},
      // Well past one read of the reader: the child is never blocked on a full pipe.
      {"head -c 70000 /dev/zero >&2; head -c 300000 /dev/zero; exit 0", 300000, 65536,
       std::string(300000, '\0'), std::string(65536, '\0'), false, true, 0},
      {"cat; echo read-nothing", 64, 64, "read-nothing\n", "", false, false, 0},  // null input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto before = subprocess_counters();
    auto run = run_governed_subprocess(shell(c.script), limits(c.out_cap, c.err_cap));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->stdout_bytes, c.out);
    EXPECT_EQ(run->stderr_bytes, c.err);
    EXPECT_EQ(run->stdout_truncated, c.out_cut);
    EXPECT_EQ(run->stderr_truncated, c.err_cut);
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_FALSE(run->timed_out);
    const auto after = subprocess_counters();
    EXPECT_GE(after.output_truncations_total - before.output_truncations_total,
              (c.out_cut || c.err_cut) ? 1u : 0u);
    EXPECT_EQ(after.timeouts_total, before.timeouts_total);
  }
}

TEST(SubprocessGovernor, BothStreamsCutInOneRunCountOneTruncation) {
  // The other tests of this program may run beside this one only in their own processes.
  const auto before = subprocess_counters();
  auto run = run_governed_subprocess(shell("echo out; echo err >&2"), limits(1, 1));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->stdout_truncated && run->stderr_truncated);
  EXPECT_EQ(subprocess_counters().output_truncations_total, before.output_truncations_total + 1);
}

TEST(SubprocessGovernor, ARunPastItsLimitIsKilledWithEverythingItStarted) {
  test_support::TestDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  for (auto wall : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(300ms)}) {
    SCOPED_TRACE(wall.count());
    std::filesystem::remove(pid_file);
    const auto before = subprocess_counters();
    base::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    // A grandchild in a session of its own, holding the output open.
    auto run = run_governed_subprocess(
        shell("setsid sleep 60 & echo $! > '" + pid_file.string() + "'; echo begun; sleep 60"),
        limits(1024, 1024, wall));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->exit_code, 1);
    const auto after = subprocess_counters();
    EXPECT_EQ(after.timeouts_total, before.timeouts_total + 1);
    EXPECT_EQ(after.kills_after_timeout_total, before.kills_after_timeout_total + 1);
    // One warning of the governance target, with nothing attached.
    std::vector<std::pair<std::string, std::size_t>> warnings;
    for (const auto& record : logs.records()) {
      if (record.message == "subprocess wall-clock exceeded; killing child") {
        warnings.emplace_back(record.target, record.fields.size());
      }
    }
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"marlquin.resource_governance", 0}};
    EXPECT_EQ(warnings, expected);
    if (wall.count() > 0) {
      EXPECT_EQ(run->stdout_bytes, "begun\n");
      std::ifstream in(pid_file);
      pid_t grandchild = 0;
      ASSERT_TRUE(in >> grandchild);
      EXPECT_FALSE(process_alive(grandchild));
    }
  }
}

TEST(SubprocessGovernor, OutputHeldByWhatTheChildLeftBehindIsCollectedAtTheLimit) {
  const auto before = subprocess_counters();
  const auto started = std::chrono::steady_clock::now();
  auto run =
      run_governed_subprocess(shell("echo done; sleep 60 & exit 4"), limits(1024, 1024, 500ms));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(run->stdout_bytes, "done\n");
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_FALSE(run->timed_out);  // the child itself ended in time
  EXPECT_EQ(subprocess_counters().timeouts_total, before.timeouts_total);
}

TEST(SubprocessGovernor, AProgramThatCannotStartIsASpawnFailureAndCountsNothing) {
  const auto before = subprocess_counters();
  base::SpawnOptions command;
  command.program = "/nonexistent/velmiros-no-such-program";
  auto run = run_governed_subprocess(command, SubprocessLimits{});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, GovernError::Kind::SpawnFailed);
  EXPECT_EQ(run.error().detail, "No such file or directory");
  const auto after = subprocess_counters();
  EXPECT_EQ(after.timeouts_total, before.timeouts_total);
  EXPECT_EQ(after.output_truncations_total, before.output_truncations_total);
  EXPECT_EQ(after.kills_after_timeout_total, before.kills_after_timeout_total);
}

TEST(SubprocessGovernor, TheCappedReaderStopsAtItsCapAndClosesThePipe) {
  EXPECT_EQ(read_pipe_capped(-1, 10).bytes, "");
  EXPECT_FALSE(read_pipe_capped(-1, 10).truncated);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
  auto read = read_pipe_capped(fds[0], 4);
  EXPECT_EQ(read.bytes, "abcd");
  EXPECT_TRUE(read.truncated);
  // The read end is closed: a later write fails (SIGPIPE held back for the check).
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  ::close(fds[1]);

  const auto json = subprocess_metrics_json();
  EXPECT_EQ(json.size(), 3u);
  EXPECT_TRUE(json.contains("subprocess_timeouts_total"));
  EXPECT_TRUE(json.contains("subprocess_kills_after_timeout_total"));
  EXPECT_TRUE(json.contains("subprocess_output_truncations_total"));
}

}  // namespace
}  // namespace velmiros::runtime::tools
