// Script runner resolution over a probe that answers from a list of files, and over fixture
// workspaces on disk where symbolic links matter.
#include "velmiros/runtime/tools/process/script_runner.hpp"
#include "velmiros/runtime/tools/health_check.hpp"

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using Kind = ScriptResolveError::Kind;

// Checks how a script path, an optional language hint and the files present lead to a runner, a
// program and its arguments, or to a refusal. Most tests use this probe, which answers from a set
// of paths and a map of first lines, so a case describes a whole file system without touching the
// disk. Confinement through symbolic links and the reading of first lines need real files, so
// those tests use RealScriptFileProbe in a temporary directory. The last ones check the choice of
// mode and the JSON form of a probe result.
class FakeProbe final : public ScriptFileProbe {
 public:
  FakeProbe(std::set<std::string> files, std::map<std::string, std::string> first_lines = {})
      : files_(std::move(files)), lines_(std::move(first_lines)) {}
  // Paths are compared as plain strings with no normalising, so a case must list a file just as
  // the resolver spells it, for example /ws/../outside.py.
  bool is_file(const fs::path& path) const override { return files_.contains(path.string()); }
  // A path without an entry answers nullopt, as if no first line could be read, even when it is in
  // the file set.
  std::optional<std::string> read_first_line(const fs::path& path) const override {
    auto found = lines_.find(path.string());
    if (found == lines_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::set<std::string> files_;
  std::map<std::string, std::string> lines_;
};

// Optional because the resolver also accepts having no workspace; the directory need not exist on
// disk.
const std::optional<fs::path> kWs = fs::path("/ws");

// One row of the success table. The file set has to hold the script itself as well as the
// interpreters and marker files that should be found; an empty language means that no hint is
// given.
struct Case {
  std::string script;
  std::optional<std::string> language;
  std::set<std::string> files;
  // First lines by full path, with their line end, as the real probe returns them.
  std::map<std::string, std::string> lines;
  // Success: runner name, program, interpreter arguments, decision source.
  std::string runner;
  std::string program;
  std::vector<std::string> interpreter_args;
  std::string source;
};

TEST(ScriptRunnerTest, ChoosesRunnerAndInterpreter) {
  // The rows come in contrasts. A listed /usr/bin/python3 is used by its full path, otherwise the
  // bare name is; .venv is preferred to venv. With bun.lock present app.ts runs under bun, but the
  // typescript hint overrides that. Hints and extensions ignore case, and a hint may have spaces
  // around it. A name such as .bashrc has no extension, so its first line decides, and spaces
  // before the #! are accepted.
  const std::vector<Case> cases = {
      {"tools/run.py",
       {},
       {"/ws/tools/run.py", "/usr/bin/python3"},
       {},
       "python",
       "/usr/bin/python3",
       {},
       "extension"},
      {"a.py",
       {},
       {"/ws/a.py", "/ws/.venv/bin/python", "/ws/venv/bin/python3"},
       {},
       "python",
       "/ws/.venv/bin/python",
       {},
       "extension"},
      {"a.py", " Python3 ", {"/ws/a.py"}, {}, "python", "python3", {}, "language_hint"},
      {"app.ts",
       "typescript",
       {"/ws/app.ts", "/ws/bun.lock"},
       {},
       "typescript",
       "npx",
       {"--yes", "tsx"},
       "language_hint"},
      {"app.ts", {}, {"/ws/app.ts", "/ws/bun.lock"}, {}, "bun", "bun", {"run"}, "extension"},
      {"app.MJS",
       {},
       {"/ws/app.MJS", "/ws/deno.jsonc"},
       {},
       "deno",
       "deno",
       {"run", "-A"},
       "extension"},
      {"t.ts",
       {},
       {"/ws/t.ts", "/ws/node_modules/.bin/tsx"},
       {},
       "typescript",
       "/ws/node_modules/.bin/tsx",
       {},
       "extension"},
      {"script",
       {},
       {"/ws/script"},
       {{"/ws/script", "#!/usr/bin/env bash\n"}},
       "bash",
       "bash",
       {},
       "shebang"},
      {".bashrc",
       {},
       {"/ws/.bashrc", "/bin/zsh"},
       {{"/ws/.bashrc", "#!/bin/zsh\n"}},
       "zsh",
       "/bin/zsh",
       {},
       "shebang"},
      {"x", {}, {"/ws/x"}, {{"/ws/x", "#!/opt/shared/node\n"}}, "shell", "sh", {}, "shebang"},
      {"y",
       {},
       {"/ws/y"},
       {{"/ws/y", "   #!/usr/bin/python3\n"}},
       "python",
       "python3",
       {},
       "shebang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeProbe probe(c.files, c.lines);
    // The empty fourth argument is the list of allowed path prefixes, so these scripts are
    // admitted by the workspace alone.
    auto resolved = resolve_script_runner(c.script, kWs, c.language, {}, probe);
    // A failed assertion ends the test here, before the empty result is read; the trace names the
    // script of the row.
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(script_runner_name(resolved->runner), c.runner);
    EXPECT_EQ(resolved->program, c.program);
    EXPECT_EQ(resolved->interpreter_args, c.interpreter_args);
    EXPECT_EQ(resolved->decision_source, c.source);
  }

  FakeProbe probe({"/ws/tools/run.py"});
  auto run = resolve_script_runner("tools/run.py", kWs, {}, {}, probe);
  // The working directory is the script's own, not the workspace root.
  EXPECT_EQ(run->default_cwd, "/ws/tools");
  // An absolute path needs no workspace. The temporary probe is gone after this statement, so the
  // result must not refer back to it.
  auto job = resolve_script_runner("/tmp/job.ts", std::nullopt, {}, {}, FakeProbe({"/tmp/job.ts"}));
  EXPECT_EQ(job->program, "npx");
  // The arguments are the interpreter's own, then the script, then the caller's. The program is
  // kept apart and is not the first element.
  EXPECT_EQ(build_script_argv(*job, {"a"}),
            (std::vector<std::string>{"--yes", "tsx", "/tmp/job.ts", "a"}));
  auto deno = resolve_script_runner("d.ts", kWs, {}, {}, FakeProbe({"/ws/d.ts", "/ws/deno.json"}));
  // --port comes after the script path, so it reaches the script and is not taken as an option of
  // deno.
  EXPECT_EQ(build_script_argv(*deno, {"--port", "8080"}),
            (std::vector<std::string>{"run", "-A", "/ws/d.ts", "--port", "8080"}));
}

TEST(ScriptRunnerTest, EachFailureHasItsMessage) {
  // The workspace is part of the row because the advice in the text depends on it: with none, the
  // message cannot name a directory to use.
  struct Failure {
    std::string script;
    std::optional<std::string> language;
    std::set<std::string> files;
    std::map<std::string, std::string> lines;
    std::optional<fs::path> workspace;
    std::string message;
  };
  // /ws2/a.py begins with the characters /ws but lies in another directory, so paths must be
  // compared by whole components. A bad hint is refused even when the extension would do, and a
  // blank hint is a bad one, not an absent one. Texts quote the input as it was given, so Ruby and
  // RB keep their capitals. A first line naming ruby does not help, as no runner exists for it.
  const std::vector<Failure> cases = {
      {"   ",
       {},
       {},
       {},
       kWs,
       "script_run: script not found: . Provide a `script` path (relative to the workspace, or "
       "absolute)."},
      {"gone.py",
       {},
       {},
       {},
       kWs,
       "script_run: script not found: /ws/gone.py. Use a path relative to the agent workspace "
       "(`/ws`), "
       "or pass an absolute path. Did you create the file yet? Try `file_list` to confirm."},
      {"/elsewhere/gone.py",
       {},
       {},
       {},
       kWs,
       "script_run: script not found: /elsewhere/gone.py. Use a path relative to the agent "
       "workspace "
       "(`/ws`), or pass an absolute path. Did you create the file yet? Try `file_list` to "
       "confirm."},
      {"/gone.py",
       {},
       {},
       {},
       std::nullopt,
       "script_run: script not found: /gone.py. Confirm the file exists; use `file_list` to "
       "enumerate the workspace."},
      {"../outside.py",
       {},
       {"/ws/../outside.py"},
       {},
       kWs,
       "script_run: script `/ws/../outside.py` is outside the agent workspace `/ws`. Move the "
       "script "
       "under the workspace, or add its directory to "
       "`security.exec_policy.extra_allowed_path_prefixes` in config.toml."},
      {"/ws2/a.py",
       {},
       {"/ws2/a.py"},
       {},
       kWs,
       "script_run: script `/ws2/a.py` is outside the agent workspace `/ws`. Move the script under "
       "the "
       "workspace, or add its directory to `security.exec_policy.extra_allowed_path_prefixes` in "
       "config.toml."},
      {"a.py",
       "Ruby",
       {"/ws/a.py"},
       {},
       kWs,
       "script_run: unknown `language` hint `Ruby`. Supported: python, shell, bash, zsh, node, "
       "typescript, bun, deno."},
      {"a.py",
       " ",
       {"/ws/a.py"},
       {},
       kWs,
       "script_run: unknown `language` hint ` `. Supported: python, shell, bash, zsh, node, "
       "typescript, bun, deno."},
      {"script",
       {},
       {"/ws/script"},
       {{"/ws/script", "echo hi\n"}},
       kWs,
       "script_run: cannot auto-detect a runner for extension `(none)`. Add a recognized extension "
       "(e.g. `.py`, `.sh`, `.ts`) or pass `language` in the tool args."},
      {"X.RB",
       {},
       {"/ws/X.RB"},
       {{"/ws/X.RB", "#!/usr/bin/env ruby\n"}},
       kWs,
       "script_run: cannot auto-detect a runner for extension `RB`. Pass `language: 'python' | "
       "'shell' "
       "| 'node' | 'typescript' | 'bun' | 'deno'`, or rename the file with the matching "
       "extension."},
  };
  // The whole message is compared, so a change in wording has to be made here as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto resolved =
        resolve_script_runner(c.script, c.workspace, c.language, {}, FakeProbe(c.files, c.lines));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(), c.message);
  }
  // An allowed prefix admits a script outside the workspace.
  EXPECT_TRUE(
      resolve_script_runner("/shared/a.py", kWs, {}, {"", "/shared"}, FakeProbe({"/shared/a.py"})));
}

TEST(ScriptRunnerTest, ConfinementFollowsSymbolicLinksOnDisk) {
  test_support::TestDir dir;
  // The temporary directory may itself be reached through a link; canonical paths keep that from
  // affecting the comparison with the workspace.
  fs::path ws = fs::canonical(dir.path()) / "ws";
  fs::path outside = fs::canonical(dir.path()) / "outside";
  fs::create_directories(ws);
  fs::create_directories(outside);
  std::ofstream(outside / "evil.py") << "print(1)\n";
  std::ofstream(ws / "ok.sh") << "echo ok\n";
  // Two ways out of the workspace: here the script is a link, while below its directory is one and
  // evil.py is an ordinary file in it. Resolving only the last component would miss the second.
  fs::create_symlink(outside / "evil.py", ws / "link.py");
  fs::create_symlink(outside, ws / "out");

  RealScriptFileProbe probe;
  // A plain file passes first, so the refusals below are due to the links and not to the set-up.
  EXPECT_TRUE(resolve_script_runner("ok.sh", ws, {}, {}, probe));
  for (const char* script : {"link.py", "out/evil.py"}) {
    SCOPED_TRACE(script);
    auto resolved = resolve_script_runner(script, ws, {}, {}, probe);
    ASSERT_FALSE(resolved);
    // The kind is checked because both files exist and could be read through the links; only their
    // real place is refused.
    EXPECT_EQ(resolved.error().kind, Kind::OutsideWorkspace);
  }
  // Allowed when the link's target lies under an allowed prefix.
  EXPECT_TRUE(resolve_script_runner("link.py", ws, {}, {outside}, probe));
}

TEST(ScriptRunnerTest, RealProbeReadsTheFirstLineOnly) {
  test_support::TestDir dir;
  std::ofstream(dir.path() / "two") << "#!/bin/sh\necho\n";
  // The 2 bytes of #! and these 4093 make 4095, so the byte added next is the 4096th and its
  // second half falls just past it.
  std::string cut(4093, 'x');
  cut += "\xc3";  // the 4096th byte begins a two-byte character
  std::ofstream(dir.path() / "cut") << "#!" << cut << "\xa9";
  RealScriptFileProbe probe;
  // The line end is part of the result, and nothing after it is.
  EXPECT_EQ(probe.read_first_line(dir.path() / "two"), "#!/bin/sh\n");
  // When the first 4096 bytes end inside a character, the answer is no line at all rather than a
  // shortened one, and so no runner is detected from it either.
  EXPECT_EQ(probe.read_first_line(dir.path() / "cut"), std::nullopt);
  EXPECT_EQ(detect_shebang_runner(dir.path() / "cut", probe), std::nullopt);
  // A directory exists but is not a file, so it cannot be taken for a script.
  EXPECT_FALSE(probe.is_file(dir.path()));
}

// Words in the script name or its arguments point to a daemon, and so does a usable health check.
TEST(ScriptRunnerTest, InfersModeFromWordsAndHealthCheck) {
  using nlohmann::json;
  EXPECT_EQ(infer_script_mode("bot.py", {"--watch"}, json::object()), "daemon");
  // The word is found inside a longer name and without regard to case: ServerSetup contains
  // server.
  EXPECT_EQ(infer_script_mode("ServerSetup.py", {}, json::object()), "daemon");
  EXPECT_EQ(infer_script_mode("report.py", {}, json::object()), "oneshot");
  EXPECT_EQ(infer_script_mode("report.py", {}, json{{"health_check", {{"url", "u"}}}}), "daemon");
  // A bare string is not a health check with a url, so it does not change the mode.
  EXPECT_EQ(infer_script_mode("report.py", {}, json{{"health_check", "u"}}), "oneshot");
}

TEST(ScriptRunnerTest, HealthProbeJsonHasAllSixMembers) {
  // The status and the error are left unset on purpose: they must appear as null, not be dropped.
  // The members come out in alphabetical order because the JSON library sorts its keys.
  HealthProbeResult probe{
      .url = "http://127.0.0.1:1/", .ready = false, .attempts = 3, .elapsed_ms = 40};
  EXPECT_EQ(
      health_probe_to_json(probe).dump(),
      R"({"attempts":3,"elapsed_ms":40,"last_error":null,"last_status":null,"ready":false,"url":"http://127.0.0.1:1/"})");
}

}  // namespace
}  // namespace velmiros::runtime::tools
