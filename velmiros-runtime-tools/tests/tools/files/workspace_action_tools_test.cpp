// The workspace-action tools: the runner input built from a stored action and the call's
// overrides, the edit tools' results and errors, and real runs through script_run with its
// program gates.
#include "velmiros/runtime/tools/files/workspace_action_tools.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WorkspaceActionToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    context.workspace_root = root;
  }
  // A workspace action handed to a stand-in runner that records what it was given.
  ToolResult action(const json& input) {
    return run_workspace_action(input, context, [this](const json& given, const ToolContext&) {
      runner_input = given;
      return runner_answer;
    });
  }
  std::string contract() const { return (root / "velmiros.toml").string(); }
  json set(json input) {
    auto result = workspace_action_set(input, context);
    EXPECT_TRUE(result) << result.error();
    return result ? json::parse(*result) : json();
  }

  test_support::TestDir dir;
  fs::path root;
  ToolContext context;
  json runner_input;
  ToolResult runner_answer = std::string(R"({"exit_code":0})");
};

TEST_F(WorkspaceActionToolsTest, RunnerInputMergesStoredActionAndCall) {
  set({{"action", "serve"},
       {"script", "serve.py"},
       {"description", "not passed on"},
       {"args", {"serve", 7}},
       {"env", {{"A", "1"}, {"B", "2"}, {"N", 5}}},
       {"timeout_seconds", 30},
       {"health_check", {{"url", "http://127.0.0.1:1/h"}}}});
  auto ran = action(json{{"action", "serve"},
                         {"args", {"--port", 8080, "9000"}},
                         {"env", {{"B", "3"}, {"C", true}}},
                         {"mode", " DAEMON "},
                         {"timeout_seconds", -5},
                         {"timeout_secs", 20}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(
      runner_input.dump(),
      R"({"args":["serve","--port","9000"],"env":{"A":"1","B":"3"},"health_check":{"expect_status":null,"timeout_seconds":null,"url":"http://127.0.0.1:1/h"},"mode":" DAEMON ","script":"serve.py","timeout_seconds":20})");
  EXPECT_EQ(*ran, R"({"exit_code":0,"workspace_action":{"contract_path":")" + contract() +
                      R"(","name":"serve"}})");

  set({{"action", "plain"}, {"script", "p.sh"}});
  runner_answer = std::string("not json");
  ran = action(json{{"action", "plain"}, {"timeout_seconds", 2.5}});
  EXPECT_EQ(runner_input.dump(), R"({"mode":"oneshot","script":"p.sh"})");
  EXPECT_EQ(*ran, R"({"raw":"not json","workspace_action":{"contract_path":")" + contract() +
                      R"(","name":"plain"}})");
  runner_answer = std::unexpected(std::string("script_run: boom"));
  EXPECT_EQ(action(json{{"action", "plain"}, {"timeout_seconds", 0}}).error(), "script_run: boom");
  EXPECT_EQ(runner_input["timeout_seconds"], 0);
}

TEST_F(WorkspaceActionToolsTest, ErrorsOfTheFourTools) {
  ToolContext bare;
  EXPECT_EQ(workspace_action(json::object(), bare).error(),
            "workspace_action: workspace_root is required");
  EXPECT_EQ(workspace_action_set(json::object(), bare).error(),
            "workspace_action_set: workspace_root is required");
  EXPECT_EQ(workspace_actions_list(json::object(), bare).error(),
            "workspace_actions_list: workspace_root is required");
  EXPECT_EQ(workspace_action_delete(json::object(), bare).error(),
            "workspace_action_delete: workspace_root is required");

  EXPECT_EQ(workspace_action(json{{"action", 1}}, context).error(),
            "workspace_action: missing required `action` parameter");
  EXPECT_EQ(
      workspace_action(json{{"action", "x"}}, context).error(),
      "workspace action contract not found at `" + contract() + "`: No such file or directory");
  EXPECT_EQ(
      workspace_actions_list(json::object(), context).error(),
      "workspace action contract not found at `" + contract() + "`: No such file or directory");
  EXPECT_EQ(workspace_action_set(json{{"script", "a"}}, context).error(),
            "workspace_action_set: missing required `action` parameter");
  EXPECT_EQ(workspace_action_set(json{{"action", "a"}}, context).error(),
            "workspace_action_set: missing required `script` parameter");
  EXPECT_EQ(workspace_action_set(
                json{{"action", "a"}, {"script", "a"}, {"health_check", {{"timeout_seconds", 1}}}},
                context)
                .error(),
            "workspace_action_set: invalid health_check object: missing field `url`");
  EXPECT_EQ(workspace_action_set(json{{"action", "a"},
                                      {"script", "a"},
                                      {"health_check", {{"url", "u"}, {"expect_status", 70000}}}},
                                 context)
                .error(),
            "workspace_action_set: invalid health_check object: invalid value: integer `70000`, "
            "expected u16");
  // The array form is read, not dropped.
  EXPECT_EQ(workspace_action_set(json{{"action", "a"},
                                      {"script", "a"},
                                      {"health_check", json::array({"u", 1})}},
                                 context)
                .error(),
            "workspace_action_set: invalid health_check object: invalid length 2, expected struct "
            "WorkspaceActionHealthCheck with 3 elements");
  EXPECT_EQ(workspace_action_set(
                json{{"action", "a"}, {"script", "a"}, {"health_check", {{"url", ""}}}}, context)
                .error(),
            "action `a` in `" + contract() + "` has empty health_check.url");
  EXPECT_EQ(
      workspace_action_set(json{{"action", "a"}, {"script", "a"}, {"mode", "spawn"}}, context)
          .error(),
      "action `a` in `" + contract() + "` has invalid mode `spawn` (expected oneshot|daemon)");
  EXPECT_FALSE(fs::exists(contract()));
  EXPECT_EQ(workspace_action_delete(json::object(), context).error(),
            "workspace_action_delete: missing required `action` parameter");

  set({{"action", "Build"}, {"script", "b.sh"}});
  EXPECT_EQ(workspace_action(json{{"action", "build"}}, context).error(),
            "workspace_action: action `build` not found in velmiros.toml");
  EXPECT_EQ(workspace_action_delete(json{{"action", "build"}}, context).error(),
            "workspace action `build` not found in `" + contract() + "`");
}

TEST_F(WorkspaceActionToolsTest, SetListAndDeleteResults) {
  json first = set({{"action", "a"},
                    {"script", "a.py"},
                    {"description", "first"},
                    {"mode", "oneshot"},
                    {"timeout_seconds", "30"},
                    {"health_check", "ignored"}});
  EXPECT_EQ(
      first.dump(),
      R"({"action":"a","actions":[{"description":"first","language":null,"mode":"oneshot","name":"a","script":"a.py"}],"contract_path":")" +
          contract() + R"(","ok":true,"status":"updated"})");
  // Setting again with only the script drops everything else of the old definition.
  json again = set({{"action", "a"}, {"script", "b.py"}});
  EXPECT_EQ(again["actions"][0].dump(),
            R"({"description":null,"language":null,"mode":null,"name":"a","script":"b.py"})");
  set({{"action", "c"}, {"script", "c.ts"}, {"language", "typescript"}});

  auto listed = workspace_actions_list(json("anything"), context);
  ASSERT_TRUE(listed);
  json list = json::parse(*listed);
  EXPECT_EQ(list["workspace"], root.string());
  EXPECT_EQ(list["actions"].size(), 2u);
  EXPECT_EQ(list["actions"][1]["language"], "typescript");

  EXPECT_EQ(
      *workspace_action_delete(json{{"action", "a"}}, context),
      R"({"action":"a","contract_path":")" + contract() + R"(","ok":true,"status":"deleted"})");
  EXPECT_EQ(json::parse(*workspace_action_delete(json{{"action", "c"}}, context))["status"],
            "deleted_last_action_removed_contract");
  EXPECT_FALSE(fs::exists(contract()));
}

TEST_F(WorkspaceActionToolsTest, RunsThroughScriptRunWithItsEnvironmentAndGates) {
  fs::create_directories(root / "tools");
  std::ofstream(root / "tools" / "show.sh")
      << "echo \"$GREETING $1 ${OPENAI_API_KEY:-none}\"\npwd\n";
  set({{"action", "show"}, {"script", "tools/show.sh"}, {"env", {{"GREETING", "hi"}}}});

  // A provider key of the daemon never reaches the script.
  base::process_env().set("OPENAI_API_KEY", "sk-daemon-only");
  auto ran = workspace_action(json{{"action", "show"}, {"args", {"there"}}}, context);
  base::process_env().remove("OPENAI_API_KEY");
  ASSERT_TRUE(ran) << ran.error();
  json result = json::parse(*ran);
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["runner"]["language"], "shell");
  EXPECT_EQ(result["runner"]["decision_source"], "extension");
  EXPECT_EQ(result["stdout"], "hi there none\n" + (root / "tools").string() + "\n");
  EXPECT_EQ(result["workspace_action"]["name"], "show");

  // The exec policy decides before anything starts, as for every tool that starts a program.
  std::ofstream(root / "tools" / "touch.sh") << "echo ran > ran.txt\n";
  set({{"action", "touch"}, {"script", "tools/touch.sh"}});
  context.exec_policy.emplace();
  context.exec_policy->mode = types::ExecSecurityMode::Deny;
  auto denied = workspace_action(json{{"action", "touch"}}, context);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().starts_with("script_run blocked: Shell execution is disabled"))
      << denied.error();
  EXPECT_FALSE(fs::exists(root / "tools" / "ran.txt"));
  context.exec_policy.reset();

  // The action's working directory stays inside the workspace.
  set({{"action", "away"}, {"script", "tools/show.sh"}, {"cwd", "/"}});
  EXPECT_TRUE(workspace_action(json{{"action", "away"}}, context)
                  .error()
                  .starts_with("Access denied: path '/' resolves outside workspace."));

  std::ofstream(root / "gateway.sh") << "sleep 30\n";
  EXPECT_EQ(script_run(json{{"script", "tools/show.sh"}, {"mode", "spawn"}}, context).error(),
            "script_run: unknown `mode` value `spawn`. Supported: 'oneshot' (default), 'daemon'.");
  EXPECT_EQ(workspace_action(json{{"action", "show"}, {"mode", "daemon"}}, context).error(),
            "script_run: process_manager not available — daemon mode requires the persistent "
            "process subsystem to be enabled");
  EXPECT_EQ(script_run(json{{"script", "gateway.sh"}}, context).error(),
            "script_run: process_manager not available — daemon mode requires the persistent "
            "process subsystem to be enabled");
  EXPECT_EQ(script_run(json::object(), context).error(),
            "script_run: missing required `script` parameter");
}

}  // namespace
}  // namespace velmiros::runtime::tools
