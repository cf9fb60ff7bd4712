// a2a_discover (an external agent's card, fetched from its base address) and a2a_send (one
// message to an external agent, named by its endpoint URL or by the name of an agent the kernel
// knows). A URL the model gives passes the URL safety gate with no exemptions.
#pragma once

#include <string>
#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

inline constexpr std::string_view kA2aGateRefusal =
    "SSRF blocked: URL resolves to a private or metadata address";

ToolResult a2a_discover(const nlohmann::json& input, const ToolContext& context);
ToolResult a2a_send(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_a2a_tool(std::string_view name);

// After a successful send on an agent's behalf: the episode of the hand-off in that agent's memory
// graph, with `tool` as its one tool and `target` as the agent the work went to. Nothing happens
// for a call made on no agent's behalf.
void record_a2a_delegation_episode(const ToolContext& context, std::string tool,
                                   std::string target);

}  // namespace velmiros::runtime::tools
