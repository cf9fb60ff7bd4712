// The skill executor with small scripts for each runtime: echoes, sleeps and floods, result shapes,
// refusals and the environment.
#include "velmiros/skills/skill_executor.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::skills {
namespace {

using test_support::TestDir;
using test_support::write_file;

// Runs real scripts through execute_skill and checks the JSON or error that comes back.
// manifest_for builds a manifest with a single tool, "go", and the tests write the entry script
// into a TestDir before calling. The first test walks the script table for the runtimes whose
// interpreter is found, the second pins how output becomes a result, and the third covers refusals
// and the variables passed on by skill_env.
SkillManifest manifest_for(SkillRuntime runtime, std::string entry) {
  SkillManifest m;
  m.skill.name = "t";
  m.runtime = {runtime, std::move(entry)};
  SkillToolDef tool{"go", "d", {}};
  tool.set_input_schema({{"type", "object"}});
  m.tools.provided.push_back(tool);
  return m;
}

struct Script {
  SkillRuntime runtime;
  const char* file;
  const char* echo;   // prints the payload it read
  const char* sleep;  // sleeps long
  const char* flood;  // prints 2 MiB without reading stdin
};

// The floods print nothing but the letter a, which is not JSON, so the output comes back as a text
// whose length can be measured. The shell version has to turn the zero bytes of /dev/zero into
// letters first.
const Script kScripts[] = {
    {SkillRuntime::Shell, "s.sh", "cat\n", "sleep 30\n",
     "head -c 2097152 /dev/zero | tr '\\0' a\n"},
    {SkillRuntime::Python, "s.py", "import sys, os\nd = sys.stdin.read()\nprint(d)\n",
     "import time\ntime.sleep(30)\n", "import sys\nsys.stdout.write('a' * 2097152)\n"},
    {SkillRuntime::Node, "s.js",
     "let d='';process.stdin.on('data',c=>d+=c);process.stdin.on('end',()=>console.log(d));\n",
     "setTimeout(()=>{}, 30000);\n", "process.stdout.write('a'.repeat(2097152));\n"},
};

// Runtimes other than Python and Node fall to the shell lookup, so a new runtime in kScripts needs
// its own case here or it would be judged by whether a shell exists.
bool available(SkillRuntime runtime) {
  switch (runtime) {
    case SkillRuntime::Python:
      return find_python().has_value();
    case SkillRuntime::Node:
      return find_node().has_value();
    default:
      return find_shell().has_value();
  }
}

TEST(SkillExecutorTest, EachRuntimeEchoesSleepsAndFloods) {
  for (const auto& s : kScripts) {
    if (!available(s.runtime)) continue;
    SCOPED_TRACE(s.file);
    TestDir dir;
    write_file(dir.path() / s.file, s.echo);
    // The three script bodies overwrite the same file in turn, so this one manifest serves the
    // echo, the sleep and the flood.
    auto m = manifest_for(s.runtime, s.file);
    auto echo = execute_skill(m, dir.path(), "go", R"({"q":"x"})");
    ASSERT_TRUE(echo) << echo.error().text();
    EXPECT_FALSE(echo->is_error);
    // The script gets the input wrapped with the tool's name. Both sides are parsed before
    // comparing, so key order and spacing don't matter.
    EXPECT_EQ(nlohmann::json::parse(echo->output_json),
              nlohmann::json::parse(R"({"input":{"q":"x"},"tool":"go"})"));

    write_file(dir.path() / s.file, s.sleep);
    auto start = std::chrono::steady_clock::now();
    // The script sleeps 30 s against a limit of 1 s. The 10 s bound below leaves room for a slow
    // machine yet still fails if the call waits for the script to end.
    auto slept = execute_skill(m, dir.path(), "go", "{}", {std::chrono::seconds(1), {}});
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().text(), "Skill execution failed: Skill execution timed out after 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    write_file(dir.path() / s.file, s.flood);
    // A large input the script never reads must not hold the call past its limit.
    std::string big = "\"" + std::string(4 * 1024 * 1024, 'x') + "\"";
    auto flood = execute_skill(m, dir.path(), "go", big, {std::chrono::seconds(10), {}});
    // Three outcomes pass: a result cut to exactly kSkillOutputCap, an error result that need only
    // parse as JSON, or a failed call with the usual prefix.
    if (flood) {
      auto out = nlohmann::json::parse(flood->output_json);
      if (!flood->is_error) {
        EXPECT_EQ(out["result"].get<std::string>().size(), kSkillOutputCap);
      }
    } else {
      EXPECT_TRUE(flood.error().text().starts_with("Skill execution failed: "));
    }
  }
}

TEST(SkillExecutorTest, ResultShapes) {
  if (!find_shell()) GTEST_SKIP();
  TestDir dir;
  auto m = manifest_for(SkillRuntime::Shell, "s.sh");
  struct Case {
    const char* script;
    std::string output;
    bool is_error;
  };
  // Output that parses as one JSON value is passed on as it is, without its newline; anything
  // else, including empty output or two objects in a row, is wrapped as text under "result". After
  // exit code 1 the error comes from stderr and the JSON on stdout is dropped.
  const Case cases[] = {
      {"echo 42\n", "42", false},
      {"echo hello\n", R"({"result":"hello\n"})", false},
      {"true\n", R"({"result":""})", false},
      {"echo '{}'; echo '{}'\n", R"({"result":"{}\n{}\n"})", false},
      {"echo '{\"a\":1}'; echo oops >&2; exit 1\n", R"({"error":"oops\n"})", true},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / "s.sh", c.script);
    auto r = execute_skill(m, dir.path(), "go", "{}");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->output_json, c.output) << c.script;
    EXPECT_EQ(r->is_error, c.is_error);
  }
}

TEST(SkillExecutorTest, RefusalsAndEnvironment) {
  TestDir dir;
  auto prompt = manifest_for(SkillRuntime::PromptOnly, "");
  // The tool name is checked even for a prompt-only skill, which has no script to run; with the
  // known tool "go" the same manifest yields a note instead of an error.
  EXPECT_EQ(execute_skill(prompt, dir.path(), "nope", "{}").error().text(),
            "Skill not found: Tool nope not in skill manifest");
  auto note = execute_skill(prompt, dir.path(), "go", "{}");
  ASSERT_TRUE(note);
  EXPECT_NE(note->output_json.find("Prompt-context skill"), std::string::npos);
  EXPECT_EQ(
      execute_skill(manifest_for(SkillRuntime::Wasm, ""), dir.path(), "go", "{}").error().text(),
      "Runtime not available: WASM skill runtime not yet implemented");
  // No available() guard here, so the test relies on the missing script being reported even where
  // Python isn't installed.
  auto missing =
      execute_skill(manifest_for(SkillRuntime::Python, "none.py"), dir.path(), "go", "{}");
  EXPECT_TRUE(
      missing.error().text().starts_with("Skill execution failed: Python script not found: "));
  // An entry that leaves the skill's folder through a link is refused.
  TestDir outside;
  write_file(outside.path() / "x.sh", "echo hi\n");
  // The entry "link.sh" looks like a plain name inside the folder, so the refusal depends on
  // resolving the link's target.
  std::filesystem::create_symlink(outside.path() / "x.sh", dir.path() / "link.sh");
  auto escaped =
      execute_skill(manifest_for(SkillRuntime::Shell, "link.sh"), dir.path(), "go", "{}");
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().text().find("outside the skill folder"), std::string::npos);

  base::EnvMap host(base::EnvMap::Values{{"PATH", "/usr/bin:/bin"},
                                         {"HOME", ""},
                                         {"OPENAI_API_KEY", "sk-secret"},
                                         {"LANG", std::string("\xFF")}});
  // The comparison is exact. HOME stays although empty, the extra PATH replaces the host's, and
  // the API key and the LANG value that isn't UTF-8 are left out.
  auto env = skill_env(host, {{"PATH", "/override"}, {"PYTHONIOENCODING", "utf-8"}});
  EXPECT_EQ(env, (base::EnvMap::Values{
                     {"HOME", ""}, {"PATH", "/override"}, {"PYTHONIOENCODING", "utf-8"}}));
}

}  // namespace
}  // namespace velmiros::skills
