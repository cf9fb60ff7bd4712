// The Python runtime: the path check and the reply reading as tables, and runs of small fixture
// scripts under the real interpreter (reply forms, exit codes, the time limit, a flood on
// standard error, bytes that are not UTF-8, the child's environment).
#include "velmiros/runtime/python_runtime/python_runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

using test_support::TestDir;
using test_support::write_file;

TEST(PythonScriptPathTest, RefusesParentComponentsAndOtherExtensionsWithTheirTexts) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"/home/u/agent.py", ""},
      {"agents/echo/main.py", ""},
      {"/home/u/../etc/x.py", "Script not found: Path traversal denied: /home/u/../etc/x.py"},
      {"../x.py", "Script not found: Path traversal denied: ../x.py"},
      {"/home/u/notes.txt", "Script not found: Script must be a .py file: /home/u/notes.txt"},
      {"/home/u/AGENT.PY", "Script not found: Script must be a .py file: /home/u/AGENT.PY"},
      {"/home/u/.py", "Script not found: Script must be a .py file: /home/u/.py"},
      {"/home/u/agent", "Script not found: Script must be a .py file: /home/u/agent"},
      {"", "Script not found: Script must be a .py file: "},
  };
  for (const auto& c : cases) {
    const auto checked = validate_script_path(c.path);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.path;
  }
}

TEST(PythonOutputTest, TakesTheLastReplyLineElseAllLinesJoined) {
  struct Case {
    std::vector<std::string> lines;
    std::string reply;  // or the error text
  };
  const Case cases[] = {
      {{"hello"}, "hello"},
      {{"a", "b"}, "a\nb"},
      {{"log line", R"({"type":"response","text":"done"})"}, "done"},
      {{R"({"type":"response","text":"first"})", R"({"type":"response","text":"second"})"},
       "second"},
      {{R"({"type":"response","text":"kept"})", "trailing plain text"}, "kept"},
      {{R"({"type":"response","text":42})"}, R"({"type":"response","text":42})"},
      {{R"({"type":"response","text":""})"}, ""},
      {{}, "Invalid response: Script produced no output"},
      {{""}, "Invalid response: Script produced no output"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_python_output(c.lines);
    EXPECT_EQ(parsed ? parsed->response : parsed.error().text(), c.reply)
        << ::testing::PrintToString(c.lines);
  }
}

class PythonRunTest : public ::testing::Test {
 protected:
  std::string script(std::string_view name, std::string_view source) {
    const auto path = dir_.path() / name;
    write_file(path, source);
    return path.string();
  }
  PythonConfig config(std::uint64_t timeout_secs = 20) {
    PythonConfig c = probe_python_version();
    c.working_dir = dir_.path().string();
    c.timeout_secs = timeout_secs;
    return c;
  }
  std::string run(const std::string& path, std::string_view message = "hi",
                  std::optional<PythonConfig> settings = std::nullopt) {
    const nlohmann::json context = {{"agent_name", "echo"}, {"system_prompt", "Be brief."}};
    const auto reply = run_python_script(path, "0b9d6c1e-8a63-4c4e-9f0e-2f4d3f1a7b10", message,
                                         context, settings.value_or(config()));
    return reply ? reply->response : "error: " + reply.error().text();
  }

  TestDir dir_;
};

TEST_F(PythonRunTest, ScriptAnswersFromItsInputDocumentAndEnvironment) {
  const auto path = script("echo.py", R"(import json, os, sys
doc = sys.stdin.readline()
data = json.loads(doc)
print("noise before the reply")
print(json.dumps({"type": "response", "text": doc.rstrip("\n") + "|" +
                  os.environ["MARLQUIN_MESSAGE"] + "|" + os.environ["MARLQUIN_AGENT_ID"] +
                  "|" + os.getcwd()}))
)");
  EXPECT_EQ(
      run(path, "grüße \"x\""),
      R"({"agent_id":"0b9d6c1e-8a63-4c4e-9f0e-2f4d3f1a7b10","context":{"agent_name":"echo","system_prompt":"Be brief."},"message":"grüße \"x\"","type":"message"})"
      "|grüße \"x\"|0b9d6c1e-8a63-4c4e-9f0e-2f4d3f1a7b10|" +
          std::filesystem::canonical(dir_.path()).string());
}

TEST_F(PythonRunTest, ChildSeesOnlyThePassedVariables) {
  base::process_env().set("PYTHON_TEST_PROVIDER_KEY", "sk-daemon-only");
  base::process_env().set("PYTHON_TEST_ALLOWED", "passed");
  const auto path = script("env.py", R"(import os
print(",".join(os.environ.get(k, "-") for k in ("MARLQUIN_AGENT_ID", "MARLQUIN_MESSAGE",
      "PYTHON_TEST_PROVIDER_KEY", "PYTHON_TEST_ALLOWED")))
)");
  EXPECT_EQ(run(path), "0b9d6c1e-8a63-4c4e-9f0e-2f4d3f1a7b10,hi,-,-");
  auto allowing = config();
  allowing.allowed_env_vars = {"PYTHON_TEST_ALLOWED"};
  EXPECT_EQ(run(path, "hi", allowing), "0b9d6c1e-8a63-4c4e-9f0e-2f4d3f1a7b10,hi,-,passed");
  base::process_env().remove("PYTHON_TEST_PROVIDER_KEY");
  base::process_env().remove("PYTHON_TEST_ALLOWED");
}

TEST_F(PythonRunTest, ExitsAndOutputsBecomeTheirReplyOrError) {
  struct Case {
    std::string name;
    std::string source;
    std::string reply;
  };
  const Case cases[] = {
      {"lines.py", "print('hello  \\r')\nprint('   ')\nprint('  world')", "hello\n\n  world"},
      {"no_feed.py", "import sys\nsys.stdout.write('a\\nb')", "a\nb"},
      {"silent.py", "pass", "error: Invalid response: Script produced no output"},
      {"fails.py", "import sys\nprint('ignored')\nsys.stderr.write('boom\\n')\nsys.exit(2)",
       "error: Script error: Script exited with code Some(2). Stderr: boom"},
      {"exits.py", "import sys\nsys.exit(3)",
       "error: Script error: Script exited with code Some(3). Stderr: "},
      {"warns.py", "import sys\nsys.stderr.write('note\\n')\nprint('fine')", "fine"},
      // Standard error filled far past a pipe's size before anything is printed.
      {"flood.py", "import sys\nsys.stderr.write('e' * 4000000)\nprint('after the flood')",
       "after the flood"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(script(c.name, c.source)), c.reply) << c.name;
}

TEST_F(PythonRunTest, StdoutThatIsNotUtf8KeepsTheLinesBeforeIt) {
  base::LogCapture log;
  const auto path = script("bad.py", R"(import sys
sys.stdout.write("good\n")
sys.stdout.flush()
sys.stdout.buffer.write(b"\xff\xfe\n")
sys.stdout.write("later\n")
)");
  EXPECT_EQ(run(path), "good");
  EXPECT_TRUE(log.contains(base::LogLevel::warn,
                           "Python stdout read error: stream did not contain valid UTF-8"));
}

TEST_F(PythonRunTest, TimeLimitEndsTheScriptWithItsTexts) {
  base::LogCapture log;
  const auto path = script("sleeps.py", "import time\ntime.sleep(60)\nprint('late')");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(path, "hi", config(1)), "error: Timeout after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(log.contains(base::LogLevel::error, "Python script timed out after 1s"));
}

TEST_F(PythonRunTest, StartFailuresNameTheirCause) {
  auto missing_python = config();
  missing_python.interpreter = "velmiros-no-such-python";
  const auto path = script("ok.py", "print('ok')");
  EXPECT_EQ(run(path, "hi", missing_python),
            "error: Python not found: Python interpreter 'velmiros-no-such-python' not found. "
            "Install Python 3 or set the interpreter path.");
  const auto absent = (dir_.path() / "absent.py").string();
  EXPECT_EQ(run(absent), "error: Script not found: " + absent);
  // Any other start failure carries the system's own text.
  const std::string huge(200 * 1024, 'x');
  EXPECT_EQ(run(path, huge), "error: Spawn failed: Argument list too long");
  auto not_a_program = config();
  not_a_program.interpreter = script("python-not-executable", "");
  EXPECT_EQ(run(path, "hi", not_a_program), "error: Spawn failed: Permission denied");
}

TEST(PythonProbeTest, FindsProgramsOnPathAsRegularFilesOnly) {
  TestDir dir;
  write_file(dir.path() / "bin" / "npx.cmd", "");
  write_file(dir.path() / "bin" / "tool", "");
  std::filesystem::create_directories(dir.path() / "bin" / "folder.exe");
  const auto saved = base::process_env().get("PATH");
  base::process_env().set("PATH", ":" + (dir.path() / "bin").string());
  EXPECT_TRUE(find_executable_on_path("npx"));
  EXPECT_TRUE(find_executable_on_path("tool"));
  EXPECT_FALSE(find_executable_on_path("folder"));
  EXPECT_FALSE(find_executable_on_path("absent"));
  base::process_env().remove("PATH");
  EXPECT_FALSE(find_executable_on_path("tool"));
  if (saved) base::process_env().set("PATH", *saved);
  EXPECT_FALSE(probe_python_version().interpreter.empty());
  EXPECT_EQ(probe_python_version().timeout_secs, 120u);
}

}  // namespace
}  // namespace velmiros::runtime
