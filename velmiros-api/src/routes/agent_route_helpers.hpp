// What the agent routes of this folder share: the kernel behind the application state, the
// agent id read from the path, and the refusals every one of them gives in the same words.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"

namespace velmiros::api::routes {

inline constexpr std::string_view kListIdsHint = "Use GET /api/agents to list ids.";
// The text of the kernel error a route reports when the kernel is already gone.
inline constexpr std::string_view kKernelGone = "Shutdown in progress";

// A template's folder name: letters and digits in the Unicode sense, "-" and "_"; not empty.
bool valid_template_name(std::string_view name);

// The booted kernel, or null once it has shut down.
std::shared_ptr<kernel::Kernel> kernel_of(const std::shared_ptr<AppState>& state);

// The `id` path parameter as sent.
const std::string& id_param(const Request& request);

// 400 "Invalid agent ID"; with the listing hint unless `hint` is false.
Response invalid_agent_id(const Request& request, std::string_view path, bool hint = true);

// 404 "Agent not found" with "No agent registered for id <id as sent>.".
Response agent_not_registered(const Request& request, std::string_view path,
                              std::optional<std::string> hint = std::nullopt);

// The registered agent a view starts from: its parsed id, a copy of its entry and the kernel.
struct RegisteredAgent {
  kernel::AgentId id;
  kernel::AgentEntry entry;
  std::shared_ptr<kernel::Kernel> core;
};
// 400 "Invalid agent ID" (with the listing hint) or 404 "Agent not found" (no hint) otherwise.
std::expected<RegisteredAgent, Response> registered_agent(const std::shared_ptr<AppState>& state,
                                                          const Request& request,
                                                          std::string_view path);

// 400 "Empty message": a turn with nothing in it, which the model would answer by repeating
// itself.
Response empty_message(const std::string& request_id, std::string_view path);

// The refusal of work the kernel's turn executor did not take: 429 "Agent busy" when the
// agent already holds its limit of messages, 503 "Daemon shutting down" when the kernel stops.
Response turn_refusal(kernel::TurnRefusal refusal, const std::string& request_id,
                      std::string_view path, std::string_view id_text);

// Work that waits for the agent's running turn (a reset, a clear, a compaction, a session's
// deletion) runs on the agent's lane of the kernel's turn executor, never on an HTTP worker;
// the reply is written when it is done, or is the executor's refusal.
Response on_agent_lane(const std::shared_ptr<kernel::Kernel>& core, const kernel::AgentId& id,
                       const Request& request, std::string_view path,
                       std::function<Response(kernel::Kernel&)> work);

// The developer switch `dev_infer_session` of the session views: "1", "true", "yes" or "on",
// trimmed, in any letter case.
bool dev_infer_session_requested(const Request& request);

}  // namespace velmiros::api::routes
