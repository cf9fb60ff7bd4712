// The operator terminal tools over a fake kernel handle that records what it was asked: both
// act for the calling agent whatever `agent_id` says, the proposal is trimmed, and its step is
// recorded as "proposed".
#include "velmiros/runtime/tools/terminal/terminal_tools.hpp"

#include <gtest/gtest.h>

#include "unavailable_kernel_handle.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

// Two tools run against a kernel handle that logs its three terminal calls as one line of text
// each, in order of arrival, and answers with fixed values. The test first runs both tools for an
// agent named "caller" and compares the whole log, then checks the inputs they refuse. Other
// kernel operations keep the base class's behaviour: an error, an empty answer or no effect.
class RecordingHandle final : public testing::UnavailableKernelHandle {
 public:
  std::vector<std::string> calls;
  std::optional<operator_terminal::TerminalCommandEvent> event;

  HandleResult<json> operator_terminal_snapshot(const std::string& ref) override {
    calls.push_back("snapshot " + ref);
    return json{{"session_id", "s"}};
  }
  HandleResult<json> terminal_propose_command(const std::string& ref, const std::string& command,
                                              std::optional<std::string> rationale,
                                              std::optional<std::string> session) override {
    // An absent optional is logged as "-", so it can be told from one that holds text. The blank
    // rationale " " in the test below has to arrive here as "-".
    calls.push_back("propose " + ref + " [" + command + "] " + rationale.value_or("-") + " " +
                    session.value_or("-"));
    return operator_terminal::to_json(operator_terminal::AgentCommandProposal{
        "otc-1", "s", ref, command, rationale, {"low", "shell", ""}, "pending", 1});
  }
  HandleResult<void> operator_terminal_event(const std::string& ref,
                                             operator_terminal::TerminalCommandEvent e) override {
    calls.push_back("event " + ref + " " + e.action);
    // The log line above reads the action before this move empties the event. Only the latest
    // event is kept; the order of several shows in `calls`.
    event = std::move(e);
    return {};
  }
};

TEST(TerminalTools, ActForTheCallingAgentOnly) {
  auto handle = std::make_shared<RecordingHandle>();
  ToolContext context;
  context.kernel = handle;
  context.agent_id = "caller";
  const json other = {{"agent_id", "someone-else"}};
  ASSERT_TRUE(operator_terminal_snapshot(other, context));
  auto proposed = terminal_propose_command(
      {{"command", "  ls -la  "}, {"rationale", " "}, {"session_id", ""}, {"agent_id", "x"}},
      context);
  ASSERT_TRUE(proposed) << proposed.error();
  EXPECT_EQ(json::parse(*proposed)["id"], "otc-1");
  // Comparing the whole list fixes the order as well as the content: the event follows the
  // proposal, and "  ls -la  " reaches the kernel as "ls -la".
  EXPECT_EQ(handle->calls,
            (std::vector<std::string>{"snapshot caller", "propose caller [ls -la] - -",
                                      "event caller proposed"}));
  ASSERT_TRUE(handle->event);
  // The input names no risk, so "low" can only come from the kernel's reply to the proposal.
  EXPECT_EQ(handle->event->risk, "low");
  EXPECT_TRUE(handle->event->cwd.empty() && handle->event->stdout_tail.empty());
  EXPECT_FALSE(handle->event->duration_ms || handle->event->exit_code);
  const std::pair<json, std::string> refused[] = {
      {{{"command", "  "}}, "terminal_propose_command: command must not be empty"},
      {{{"command", 5}}, "terminal_propose_command: missing command"},
      {json::array(), "terminal_propose_command: missing command"},
  };
  for (const auto& [input, error] : refused)
    EXPECT_EQ(terminal_propose_command(input, context).error(), error) << input.dump();
  // On behalf of no agent there is no terminal, whatever `agent_id` names; a missing agent is
  // reported before a missing command.
  context.agent_id.reset();
  EXPECT_EQ(terminal_propose_command({{"command", ""}, {"agent_id", "x"}}, context).error(),
            "terminal_propose_command: missing agent_id");
  EXPECT_EQ(operator_terminal_snapshot(other, context).error(),
            "operator_terminal_snapshot: missing agent_id");
}

}  // namespace
}  // namespace velmiros::runtime::tools
