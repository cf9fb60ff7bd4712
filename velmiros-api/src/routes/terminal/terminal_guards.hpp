// What every operator terminal route shares: its small JSON replies, the enabled guard, the
// loopback guard and the resolution of an agent given by id or name.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"

namespace velmiros::api::terminal {

using runtime::operator_terminal::OperatorTerminalManager;

// A reply object (its keys come out in byte order).
Response json_reply(unsigned status, const nlohmann::json& body);
// {"error": code} with at most one detail member.
Response error_reply(unsigned status, std::string_view code,
                     std::optional<std::pair<std::string_view, std::string>> detail = {});

struct Terminal {
  std::shared_ptr<kernel::Kernel> core;
  std::shared_ptr<OperatorTerminalManager> manager;
};
// The kernel's terminal, or the 503 reply.
std::expected<Terminal, Response> enabled_guard(const std::shared_ptr<AppState>& state);
// The 403 reply for a client not on the loopback interface while `loopback_only` is on.
std::optional<Response> loopback_guard(const OperatorTerminalManager& manager,
                                       const Request& request);
// An agent id of a registered agent, else the agent of that exact name; else the 404 reply
// echoing the text.
std::expected<base::Uuid, Response> resolve_agent_id(const kernel::Kernel& core,
                                                     std::string_view text);

// Records a step taken on a proposal (on the agent's session and in its memory graph).
void emit_proposal_event(const Terminal& terminal, std::string_view proposal_id, std::string action,
                         std::optional<std::uint64_t> duration_ms,
                         std::optional<std::string> execution_error);

}  // namespace velmiros::api::terminal
