// ask_user: a blocking question to the operator, filed with the kernel's approvals, and the
// table of the mission tools.
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/mission_tools/mission_tool_handlers.hpp"

namespace velmiros::runtime::mission {
namespace {

using nlohmann::json;

// Puts a question to the operator through the kernel and waits for the answer, and maps mission
// tool names to their handlers. The question tool checks its caller first, then gathers the wait
// and the options into one details object, and suspends the call's time limit only around the
// kernel call.
constexpr std::uint64_t kDefaultQuestionSecs = 300;

constexpr std::array<std::pair<std::string_view, tools::ToolHandler>, 6> kMissionTools{{
    {"mission_dispatch", mission_dispatch},
    {"mission_handoff_record", mission_handoff_record},
    {"mission_assertion_check", mission_assertion_check},
    {"git_snapshot", git_snapshot},
    {"git_rollback", git_rollback},
    {"ask_user", ask_user},
}};

}  // namespace

// A missing kernel, caller or question is a tool error, whereas a question that was asked and got
// no answer is an ordinary result with ok set to false.
tools::ToolResult ask_user(const json& input, const tools::ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  if (!context.agent_id) {
    return std::unexpected(std::string("ask_user requires caller agent context"));
  }
  auto question = tools::string_member(input, "question");
  if (!question) return std::unexpected(std::string("Missing required field: question"));
  json details = {
      {"timeout_secs",
       tools::non_negative_member(input, "timeout_secs").value_or(kDefaultQuestionSecs)}};
  // The options member is added only when there are choices, so an open question carries just the
  // timeout.
  if (auto options = tools::string_elements(input, "options"); !options.empty()) {
    details["options"] = std::move(options);
  }
  // The kernel bounds the wait itself; the call's own limit would drop the question early.
  if (context.hold_time_limit) context.hold_time_limit();
  auto answer = context.kernel->ask_operator(*context.agent_id, *question, details);
  // The limit is restarted before the answer is looked at, so that it runs again on both outcomes.
  if (context.restart_time_limit) context.restart_time_limit();
  if (!answer) {
    return tools::compact_json({{"error_kind", "question_unresolved"},
                                {"message", answer.error().text()},
                                {"ok", false},
                                {"question", *question}});
  }
  return tools::compact_json(
      {{"answer", *answer}, {"ok", true}, {"question", *question}, {"visibility", "user_only"}});
}

// Returns nullptr for a name not in the table; the caller has to test for it before calling the
// handler. Names are compared exactly, case included.
tools::ToolHandler find_mission_tool(std::string_view name) {
  for (const auto& [tool, handler] : kMissionTools) {
    if (tool == name) return handler;
  }
  return nullptr;
}

}  // namespace velmiros::runtime::mission
