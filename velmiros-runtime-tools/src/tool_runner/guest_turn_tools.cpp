// The tools a turn for a chat sender the operator has not allowed still offers.
#include "velmiros/runtime/tool_runner/guest_turn_tools.hpp"

#include <array>
#include <string_view>

namespace velmiros::runtime {

namespace {

bool name_allowed_in_guest_turn(std::string_view name) {
  // Outbound fetches go through the URL-safety gate, so none reaches this computer's services.
  static constexpr std::array<std::string_view, 3> kOffered = {"web_search", "web_fetch",
                                                               "system_time"};
  for (std::string_view offered : kOffered) {
    if (name == offered) return true;
  }
  return false;
}

}  // namespace

bool tool_allowed_in_guest_turn(const types::ToolDefinition& tool) {
  return name_allowed_in_guest_turn(tool.name);
}

std::shared_ptr<const ToolDispatch> guest_turn_dispatch(std::shared_ptr<const ToolDispatch> inner) {
  ToolDispatch dispatch;
  dispatch.execute = [inner](const ToolCall& call, const ToolCallContext& context) {
    if (!name_allowed_in_guest_turn(call.name)) {
      return ToolExecution{"Tool not available to this sender: " + call.name, true};
    }
    return inner->execute(call, context);
  };
  dispatch.time_limit = inner->time_limit;
  return std::make_shared<const ToolDispatch>(std::move(dispatch));
}

}  // namespace velmiros::runtime
