// The script runner: one run with the chosen runner, its refusals, time-outs that end what a
// script started, daemon mode with its health probe against a fake loopback server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool_test_support.hpp"
#include "velmiros/runtime/tools/process/health_probe.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

// Runs script_run on small scripts written into a fixture workspace and drives the health probe
// against a loopback server whose answers each test sets. A one-shot run returns its exit code,
// output and runner choice as JSON; a daemon run returns a process id that the process tools then
// poll and kill. Refusals are compared as whole texts, because callers read them as instructions.
// The last tests call the probe and the readers of its settings directly, with short timings and a
// timeout of 0 so that failing probes end quickly.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of the statement, so the script is
  // complete on disk before it is run.
  std::ofstream(path) << text;
}

// Covers the one-shot path with the runner chosen first by extension and then by shebang.
TEST(ScriptRun, RunsAScriptOnceWithTheRunnerItChose) {
  ToolFixture fixture;
  write(fixture.workspace() / "tools" / "hello.py",
        "import os, sys\nprint('hi', sys.argv[1:], os.environ.get('PYTHONIOENCODING'))\n"
        "print(os.environ.get('OPENAI_API_KEY'))\nsys.exit(3)\n");
  // Of the arguments only the string reaches the script: 1 and null are dropped, so it prints
  // ['a']. The encoding the caller asks for gives way to utf-8, which keeps the captured output
  // readable as UTF-8.
  auto ran = script_run({{"script", "tools/hello.py"},
                         {"args", {1, "a", nullptr}},
                         {"env", {{"PYTHONIOENCODING", "latin-1"}, {"N", 5}}}},
                        fixture.context);
  ASSERT_TRUE(ran) << ran.error();
  auto result = json::parse(*ran);
  // A script that fails is still a successful tool call: the exit code 3 is reported in the result
  // and makes ok false.
  EXPECT_EQ(result["exit_code"], 3);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["mode"], "oneshot");
  // The second line is None because the daemon's OPENAI_API_KEY is not handed to the script.
  EXPECT_EQ(result["stdout"], "hi ['a'] utf-8\nNone\n");
  EXPECT_EQ(result["runner"]["language"], "python");
  EXPECT_EQ(result["runner"]["decision_source"], "extension");
  EXPECT_EQ(result["runner"]["mode_source"], "inferred");
  // The script runs in its own directory, not in the workspace root.
  EXPECT_EQ(result["runner"]["cwd"], (fixture.workspace() / "tools").string());

  // The file is created without an execute bit, so it can run only as an argument of the
  // interpreter that its first line names.
  write(fixture.workspace() / "noext", "#!/bin/sh\necho from-shebang\n");
  auto shebang = json::parse(*script_run({{"script", "noext"}}, fixture.context));
  EXPECT_EQ(shebang["stdout"], "from-shebang\n");
  EXPECT_EQ(shebang["runner"]["decision_source"], "shebang");
}

TEST(ScriptRun, RefusesWithTheExactTexts) {
  ToolFixture fixture;
  auto& ctx = fixture.context;
  std::string ws = fixture.workspace().string();
  // This file exists, so the refusals of ../outside.py and link.py are about its place and not
  // about a missing file.
  write(fixture.dir.path() / "outside.py", "print(1)\n");
  write(fixture.workspace() / "data.txt", "x\n");
  write(fixture.workspace() / "job.py", "print(1)\n");
  // The link lies inside the workspace and its target outside; the refusal names the link's path,
  // not the target's.
  std::filesystem::create_symlink(fixture.dir.path() / "outside.py",
                                  fixture.workspace() / "link.py");
  // The rows also fix the order of the checks: a missing script with a bogus mode is reported as
  // not found, so the path is resolved before the mode is judged. A blank script counts as not
  // found, unlike an absent one, and an empty mode is an unknown value, not the default.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "script_run: missing required `script` parameter"},
      {{{"script", "  "}},
       "script_run: script not found: . Provide a `script` path (relative to the workspace, or "
       "absolute)."},
      {{{"script", "missing.py"}, {"mode", "bogus"}},
       "script_run: script not found: " + ws +
           "/missing.py. Use a path relative to the agent "
           "workspace (`" +
           ws +
           "`), or pass an absolute path. Did you create the file yet? Try "
           "`file_list` to confirm."},
      {{{"script", "../outside.py"}},
       "script_run: script `" + ws + "/../outside.py` is outside the agent workspace `" + ws +
           "`. Move the script under the workspace, or add its directory to "
           "`security.exec_policy.extra_allowed_path_prefixes` in config.toml."},
      {{{"script", "link.py"}},
       "script_run: script `" + ws + "/link.py` is outside the agent workspace `" + ws +
           "`. Move the script under the workspace, or add its directory to "
           "`security.exec_policy.extra_allowed_path_prefixes` in config.toml."},
      {{{"script", "data.txt"}},
       "script_run: cannot auto-detect a runner for extension `txt`. Pass `language: 'python' | "
       "'shell' | 'node' | 'typescript' | 'bun' | 'deno'`, or rename the file with the matching "
       "extension."},
      {{{"script", "job.py"}, {"language", "cobol"}},
       "script_run: unknown `language` hint `cobol`. Supported: python, shell, bash, zsh, node, "
       "typescript, bun, deno."},
      {{{"script", "job.py"}, {"mode", ""}},
       "script_run: unknown `mode` value ``. Supported: 'oneshot' (default), 'daemon'."},
  };
  for (const auto& [input, text] : cases) {
    auto result = script_run(input, ctx);
    ASSERT_FALSE(result) << input.dump();
    EXPECT_EQ(result.error(), text);
  }
  // The manager is removed from a copy, so ctx keeps its own. " Daemon " gets as far as the
  // manager check, which shows that spaces and case in the mode are ignored.
  ToolContext no_manager = ctx;
  no_manager.process_manager.reset();
  EXPECT_EQ(script_run({{"script", "job.py"}, {"mode", " Daemon "}}, no_manager).error(),
            "script_run: process_manager not available — daemon mode requires the persistent "
            "process subsystem to be enabled");
}

TEST(ScriptRun, AOneshotTimeOutEndsTheScriptAndWhatItStarted) {
  ToolFixture fixture;
  // The script records the pid of its background sleep and then waits on it, so it is still
  // running when the 1 s limit passes. The relative child.pid lands in the workspace because that
  // is the script's directory.
  write(fixture.workspace() / "slow.sh", "sleep 60 &\necho $! > child.pid\nwait\n");
  auto ran = script_run({{"script", "slow.sh"}, {"timeout_seconds", 1}}, fixture.context);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(),
            "script_run: oneshot timed out after 1s. Hint: pass `mode: \"daemon\"` for "
            "long-running services, or raise `timeout_seconds` (max 600s).");
  int child = 0;
  std::ifstream(fixture.workspace() / "child.pid") >> child;
  // If the file was not written, child stays 0 and the test stops here instead of asking about pid
  // 0.
  ASSERT_GT(child, 0);
  // The sleep is not a direct child of the runner, so its end may be seen a little after the call
  // returns.
  EXPECT_TRUE(eventually([&] { return !process_running(child); }));
}

TEST(ScriptRun, DaemonModeStartsAManagedProcessAndProbesItsHealth) {
  ToolFixture fixture;
  // This script opens no port; it prints and sleeps. The health address belongs to the fake server
  // below, so readiness depends on the probe alone.
  write(fixture.workspace() / "server.py",
        "import os, sys, time\nprint('secret=' + str(os.environ.get('OPENAI_API_KEY')))\n"
        "sys.stdout.flush()\ntime.sleep(60)\n");
  // Declared before the server whose handler refers to it, so that it outlives the server.
  std::atomic<int> hits{0};
  test_support::FakeHttpServer health([&](const test_support::FakeHttpServer::Request&,
                                          test_support::FakeHttpServer::Connection& connection) {
    // The first two requests get 503 and the third 200, which makes the 3 attempts expected below.
    connection.respond(++hits < 3 ? 503 : 200, "", "ok");
  });
  auto started =
      script_run({{"script", "server.py"},
                  {"health_check", {{"url", health.url("/health")}, {"timeout_seconds", 10}}}},
                 fixture.context);
  ASSERT_TRUE(started) << started.error();
  auto result = json::parse(*started);
  // No mode was passed: a health check with a url is enough to choose daemon mode.
  EXPECT_EQ(result["mode"], "daemon");
  EXPECT_EQ(result["next_steps"],
            "Call `process_poll` with this process_id to drain stdout/stderr; `process_kill` to "
            "stop.")
      << *started;
  EXPECT_EQ(result["status"], "ready");
  EXPECT_EQ(result["health"]["attempts"], 3);
  EXPECT_EQ(result["health"]["last_status"], 200);
  // The two 503 answers are statuses, not errors, so no error text is left in the result.
  EXPECT_TRUE(result["health"]["last_error"].is_null());
  std::string id = result["process_id"];
  ASSERT_TRUE(eventually([&] {
    auto polled = json::parse(*process_poll({{"process_id", id}}, fixture.context));
    return polled["stdout"] == json::array({"secret=None"});
  }));
  // Ends the child here; otherwise it would sleep for up to 60 s.
  EXPECT_EQ(*process_kill({{"process_id", id}}, fixture.context), R"({"status": "killed"})");
}

// A server that sends its root to another page is ready when that page answers; a hop to an
// address the gate refuses ends the attempt with the gate's text.
TEST(HealthProbe, FollowsRedirectsThroughTheGate) {
  test_support::FakeHttpServer server([](const test_support::FakeHttpServer::Request& request,
                                         test_support::FakeHttpServer::Connection& connection) {
    if (request.target == "/") {
      connection.respond(302, "Location: /ready\r\n", "");
    } else if (request.target == "/away") {
      connection.respond(302, "Location: http://10.0.0.1/ready\r\n", "");
    } else {
      connection.respond(200, "", "ok");
    }
  });
  // With a timeout of 0 one attempt is still made. The hop to /ready belongs to that attempt, and
  // the status kept is the 200 of the last page, not the 302.
  auto ready = probe_health(server.url("/"), 0, 200, {});
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(ready.attempts, 1u);
  EXPECT_EQ(ready.last_status, std::optional<std::uint16_t>(200));

  auto refused = probe_health(server.url("/away"), 0, 200, {});
  EXPECT_FALSE(refused.ready);
  // The 302 was received but is not reported as the status, since the attempt ended in an error.
  EXPECT_FALSE(refused.last_status);
  EXPECT_TRUE(refused.last_error);
}

// The status of the answer's head decides: a health page whose body keeps coming (a stream, a
// large page) is ready, or judged by its status, without waiting for its end.
TEST(HealthProbe, JudgesTheHeadWithoutReadingTheBody) {
  test_support::FakeHttpServer server([](const test_support::FakeHttpServer::Request& request,
                                         test_support::FakeHttpServer::Connection& connection) {
    const std::string status = request.target == "/busy" ? "503" : "200";
    // The head promises 1000000 bytes and only the 8 of "starting" follow, so a probe that read
    // the whole body would be held up by the pause.
    connection.send("HTTP/1.1 " + status +
                    " X\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\nstarting");
    connection.pause(std::chrono::seconds(3));
  });
  ProbeTiming fast{std::chrono::milliseconds(500), std::chrono::milliseconds(20),
                   std::chrono::milliseconds(50)};
  auto ready = probe_health(server.url("/stream"), 0, 200, {}, fast);
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(ready.last_status, std::optional<std::uint16_t>(200));
  EXPECT_FALSE(ready.last_error) << ready.last_error.value_or("");
  // The bound is below both the 500 ms in the timing and the server's pause of 3 s, so waiting for
  // either would fail the check.
  EXPECT_LT(ready.elapsed_ms, 400u);

  auto busy = probe_health(server.url("/busy"), 0, 200, {}, fast);
  EXPECT_FALSE(busy.ready);
  EXPECT_EQ(busy.last_status, std::optional<std::uint16_t>(503));
  // A status other than the expected one means not ready, but it is not an error: the 503 is kept
  // and last_error stays empty.
  EXPECT_FALSE(busy.last_error) << busy.last_error.value_or("");
}

TEST(HealthProbe, GivesUpAtTheDeadlineAndRefusesPrivateAddresses) {
  ProbeTiming fast{std::chrono::milliseconds(500), std::chrono::milliseconds(20),
                   std::chrono::milliseconds(50)};
  // Loopback addresses are let through, as the fake server shows, so this attempt fails at the
  // connection and has an error but no status.
  auto refused = probe_health("http://127.0.0.1:1/health", 0, 200, {}, fast);
  EXPECT_FALSE(refused.ready);
  EXPECT_EQ(refused.attempts, 1u);
  EXPECT_FALSE(refused.last_status);
  EXPECT_TRUE(refused.last_error);

  auto private_net = probe_health("http://10.0.0.1/health", 0, 200, {}, fast);
  EXPECT_FALSE(private_net.ready);
  ASSERT_TRUE(private_net.last_error);

  // The array form is read by position as url, timeout and status; null stands for an absent
  // value, but the element itself may not be left out.
  EXPECT_TRUE(deserialize_health_check(json::array({"http://x", nullptr, 204})));
  EXPECT_EQ(deserialize_health_check(json::array({"http://x", 1})).error(),
            ToolError::invalid_input(
                "invalid length 2, expected struct WorkspaceActionHealthCheck with 3 elements"));
  // The record reader's texts; an object's members are converted in key order.
  const std::pair<json, std::string> refusals[] = {
      {json::array({"u", 1, 2, 3}), "invalid length 4, expected fewer elements in array"},
      {json::array(),
       "invalid length 0, expected struct WorkspaceActionHealthCheck with 3 elements"},
      {json::array({5}), "invalid type: integer `5`, expected a string"},
      {{{"timeout_seconds", 3}}, "missing field `url`"},
      {{{"url", "u"}, {"expect_status", 65536}}, "invalid value: integer `65536`, expected u16"},
      {{{"url", "u"}, {"expect_status", 70000}, {"timeout_seconds", -1}},
       "invalid value: integer `70000`, expected u16"},
      {{{"url", 1}, {"timeout_seconds", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"url", "u"}, {"timeout_seconds", 1.5}},
       "invalid type: floating point `1.5`, expected u64"},
      {json("http://x"),
       "invalid type: string \"http://x\", expected struct WorkspaceActionHealthCheck"},
  };
  // Key order decides which of two bad members is named: expect_status comes before
  // timeout_seconds, so 70000 is reported and not -1, while timeout_seconds comes before url, so
  // -1 is reported and not the numeric url.
  for (const auto& [value, error] : refusals) {
    EXPECT_EQ(deserialize_health_check(value).error(), ToolError::invalid_input(error))
        << value.dump();
  }
  // 65535 is the largest value of 16 bits; 65536 is refused above.
  EXPECT_TRUE(deserialize_health_check({{"url", "u"}, {"expect_status", 65535}}));
  // An unknown member is ignored, and absent values are written as null rather than left out.
  EXPECT_EQ(health_check_to_json(*deserialize_health_check({{"url", "u"}, {"extra", 1}})).dump(),
            R"({"expect_status":null,"timeout_seconds":null,"url":"u"})");

  // script_run's own reading: what the strict reader refuses falls back to the defaults.
  EXPECT_FALSE(read_health_check_leniently(json("http://x")));
  // The url has no default, so without a string there the lenient reader returns nothing.
  EXPECT_FALSE(read_health_check_leniently({{"url", 1}}));
  auto lenient = read_health_check_leniently(
      {{"url", "u"}, {"timeout_seconds", -1}, {"expect_status", 70000}});
  ASSERT_TRUE(lenient);
  // The negative timeout becomes absent, while the status keeps its low 16 bits: 70000 - 65536 =
  // 4464.
  EXPECT_EQ(*lenient, (WorkspaceActionHealthCheck{"u", std::nullopt, 70000 & 0xFFFF}));
  EXPECT_EQ(
      *read_health_check_leniently({{"url", "u"}, {"timeout_seconds", 5}, {"expect_status", 204}}),
      (WorkspaceActionHealthCheck{"u", 5, 204}));
}

}  // namespace
}  // namespace velmiros::runtime::tools
