// The a2a_discover and a2a_send tools.
#include "velmiros/runtime/tools/a2a/a2a_tools.hpp"

#include "velmiros/runtime/tools/a2a/hermes_peer.hpp"

#include "tools/tool_input.hpp"
#include "velmiros/runtime/a2a/a2a_client.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/tools/delegation_episode.hpp"
#include "velmiros/runtime/web/url_safety.hpp"

namespace velmiros::runtime::tools {
namespace {

// The client settings of one agent-to-agent call: the whole-request time-out and the turn's stop.
a2a::A2aClientOptions default_http_client(const ToolContext& context) {
  a2a::A2aClientOptions options;
  options.stop = context.stop;
  return options;
}

}  // namespace

ToolResult a2a_discover(const nlohmann::json& input, const ToolContext& context) {
  auto url = string_member(input, "url");
  if (!url) return std::unexpected(std::string("Missing 'url' parameter"));
  if (!web::check_url_ssrf(*url, {})) return std::unexpected(std::string(kA2aGateRefusal));
  auto card = a2a::discover_a2a_agent(*url, default_http_client(context));
  if (!card) return std::unexpected(card.error().text());
  return a2a::write_agent_card(*card);
}

ToolResult a2a_send(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  auto message = string_member(input, "message");
  if (!message) return std::unexpected(std::string("Missing 'message' parameter"));
  const auto agent_url = string_member(input, "agent_url");
  const auto agent_name = string_member(input, "agent_name");
  std::string endpoint;
  if (agent_url) {
    if (!web::check_url_ssrf(*agent_url, {})) return std::unexpected(std::string(kA2aGateRefusal));
    endpoint = *agent_url;
  } else if (agent_name) {
    auto known = context.kernel->get_a2a_agent_url(*agent_name);
    if (!known) {
      return std::unexpected("No known A2A agent with name '" + *agent_name +
                             "'. Use a2a_discover first or provide agent_url directly.");
    }
    endpoint = *known;
  } else {
    return std::unexpected(std::string("Missing 'agent_url' or 'agent_name' parameter"));
  }
  auto task = a2a::send_a2a_task(endpoint, *message, string_member(input, "session_id"),
                                 default_http_client(context));
  if (!task) return std::unexpected(task.error().text());
  record_a2a_delegation_episode(context, "a2a_send", agent_name.value_or("external-a2a-agent"));
  return a2a::write_a2a_task(*task);
}

void record_a2a_delegation_episode(const ToolContext& context, std::string tool,
                                   std::string target) {
  if (!context.agent_id || !context.home_dir) return;
  record_delegation_episode(*context.home_dir, *context.agent_id, context.kernel, {std::move(tool)},
                            std::move(target), std::nullopt, std::nullopt);
}

ToolHandler find_a2a_tool(std::string_view name) {
  if (name == "a2a_discover") return &a2a_discover;
  if (name == "a2a_send") return &a2a_send;
  if (name == "hermes_a2a_status") return &hermes_a2a_status;
  if (name == "a2a_discover_hermes") return &a2a_discover_hermes;
  if (name == "a2a_send_hermes") return &a2a_send_hermes;
  return nullptr;
}

}  // namespace velmiros::runtime::tools
