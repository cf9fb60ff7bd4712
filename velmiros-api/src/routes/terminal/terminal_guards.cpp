// The operator terminal routes' shared guards and replies.
#include "routes/terminal/terminal_guards.hpp"

#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/agents/terminal_operations.hpp"

namespace velmiros::api::terminal {

Response json_reply(unsigned status, const nlohmann::json& body) {
  return Response::json(status,
                        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response error_reply(unsigned status, std::string_view code,
                     std::optional<std::pair<std::string_view, std::string>> detail) {
  nlohmann::json body = {{"error", code}};
  if (detail) body[std::string(detail->first)] = std::move(detail->second);
  return json_reply(status, body);
}

std::expected<Terminal, Response> enabled_guard(const std::shared_ptr<AppState>& state) {
  Terminal terminal;
  terminal.core = state->kernel->core.lock();
  if (terminal.core) terminal.manager = terminal.core->operator_terminal();
  if (!terminal.manager || !terminal.manager->config().enabled) {
    return std::unexpected(error_reply(
        503, "operator_terminal_disabled",
        std::pair{"message",
                  "Operator terminal is disabled in config ([terminal].enabled = false)"}));
  }
  return terminal;
}

std::optional<Response> loopback_guard(const OperatorTerminalManager& manager,
                                       const Request& request) {
  if (!manager.config().operator_.loopback_only) return std::nullopt;
  if (request.peer && request.peer->is_loopback()) return std::nullopt;
  return error_reply(403, "operator_terminal_loopback_only",
                     std::pair{"message", "Operator terminal accepts loopback clients only"});
}

std::expected<base::Uuid, Response> resolve_agent_id(const kernel::Kernel& core,
                                                     std::string_view text) {
  const auto& registry = core.agents().registry();
  if (auto id = base::parse_uuid_any_form(text); id && registry.agent_entry_snapshot(*id)) {
    return *id;
  }
  if (auto entry = registry.find_agent_entry_by_name(text)) return entry->id;
  return std::unexpected(
      error_reply(404, "agent_not_found", std::pair{"agent_id", std::string(text)}));
}

void emit_proposal_event(const Terminal& terminal, std::string_view proposal_id, std::string action,
                         std::optional<std::uint64_t> duration_ms,
                         std::optional<std::string> execution_error) {
  // An approved command is typed into the interactive shell, so its exit status is not seen here.
  auto event =
      kernel::build_terminal_command_event(*terminal.manager, proposal_id, std::move(action),
                                           duration_ms, std::nullopt, std::move(execution_error));
  if (!event) return;
  auto agent = resolve_agent_id(*terminal.core, event->agent_id);
  if (!agent) return;
  auto handle = terminal.core->agents().handle_for(*agent);
  // The reply does not depend on the record: failures are logged where they happen.
  (void)handle->operator_terminal_event(base::to_string(*agent), std::move(*event));
}

}  // namespace velmiros::api::terminal
