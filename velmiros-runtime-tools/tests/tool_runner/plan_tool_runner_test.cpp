// Plan steps through the dispatcher: success, a tool's error, a refusal without a prompt and
// a step past its limit.
#include "velmiros/runtime/tool_runner/plan_tool_runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

class PromptCounter final : public ToolApprovals {
 public:
  HandleResult<ToolGrantDecision> grant_tool_once(std::string_view, std::string_view,
                                                  std::string_view, std::string_view) override {
    ++prompts;
    return ToolGrantDecision{true, ToolGrantScope::OnceOnly};
  }
  bool requires_approval(std::string_view) override { return false; }
  HandleResult<bool> request_approval(std::string_view, std::string_view,
                                      std::string_view) override {
    return true;
  }
  int prompts = 0;
};

TEST(PlanToolRunnerTest, StepsAnswerWithTheirOutputOrAClassifiedFailure) {
  test_support::TestDir workspace;
  std::ofstream(workspace.path() / "done.txt") << "done";
  std::ofstream(workspace.path() / "empty.txt");
  auto approvals = std::make_shared<PromptCounter>();
  PlanToolRunner runner;
  runner.context.caller_agent_id = "agent-1";
  runner.context.tools.workspace_root = workspace.path();
  runner.context.allowed_tools = std::vector<std::string>{};
  runner.context.approvals = approvals;
  runner.context.grants = std::make_shared<ToolGrantStore>();

  EXPECT_EQ(run_plan_tool_call(runner, "step-1", "file_read", {{"path", "done.txt"}}),
            (nlohmann::json{{"output", "done"}}));
  EXPECT_EQ(run_plan_tool_call(runner, "step-2", "file_read", {{"path", "empty.txt"}}),
            (nlohmann::json{{"output", ""}}));

  auto missing = run_plan_tool_call(runner, "step-3", "file_read", {{"path", "nope.txt"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PlanToolError::Kind::Deterministic);
  EXPECT_TRUE(missing.error().text.starts_with("Error: ")) << missing.error().text;

  auto refused = run_plan_tool_call(runner, "step-4", "shell_exec", {{"command", "ls"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PlanToolError::Kind::Deterministic);
  EXPECT_NE(refused.error().text.find("tool_patch_mismatch"), std::string::npos);
  EXPECT_EQ(approvals->prompts, 0);

  // A step past its limit is a time-out.
  runner.context.allowed_tools.reset();
  runner.time_limit = [](std::string_view) { return std::chrono::milliseconds(200); };
  const auto started = std::chrono::steady_clock::now();
  auto slow = run_plan_tool_call(runner, "step-5", "shell_exec",
                                 {{"command", "sleep 5"}, {"timeout_seconds", 10}});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, PlanToolError::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace velmiros::runtime
