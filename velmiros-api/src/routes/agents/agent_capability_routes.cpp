// What one agent may do and which tools its model is offered: the capabilities of its manifest,
// its tool allow and block lists, and the exact tool definitions of its next turn.
#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_session_routes.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

// Answers read-only questions about tools and permissions as JSON. The three per-agent views start
// from registered_agent, which either yields a copy of the agent's entry together with the kernel
// or the finished refusal to send back. Two of them report manifest settings as they are stored,
// while the third asks the kernel for the tool list it works out for that agent. The last view
// concerns no single agent and lists what the installation offers.
constexpr std::string_view kCapabilitiesPath = "/api/agents/:id/capabilities";
constexpr std::string_view kToolsPath = "/api/agents/:id/tools";
constexpr std::string_view kLlmToolsPath = "/api/agents/:id/llm-tools";
constexpr std::string_view kLlmToolsHint =
    "This is the set passed to the LLM for this agent. GET /api/tools is the host-wide list (no "
    "per-agent filters). If mode is assist or observe, MCP tools are omitted by design.";

}  // namespace

// The setting counts only as a string: " On " and "TRUE" turn it on, while a JSON true, "1" or
// "yes" leaves it off. The string check has to come before get_ref, which throws on a value of
// another type.
bool agent_planner_mode(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("planner_mode");
  if (it == manifest.metadata.end() || !it->second.is_string()) return false;
  const std::string value =
      text::to_ascii_lower(text::trim_white_space(it->second.get_ref<const std::string&>()));
  return value == "true" || value == "on";
}

Response get_api_agents_id_capabilities(const std::shared_ptr<AppState>& state, Request& request) {
  auto agent = routes::registered_agent(state, request, kCapabilitiesPath);
  if (!agent) return std::move(agent.error());
  const auto& manifest = agent->entry.manifest;
  // `agent_id` repeats the id as the client sent it, which may be spelled differently from the
  // parsed one.
  nlohmann::json body = {{"agent_id", routes::id_param(request)},
                         {"agent_name", agent->entry.name},
                         {"mission", {{"enabled", manifest.mission.enabled}}},
                         {"mode", kernel::agent_mode_name(agent->entry.mode)},
                         {"native_planner_enabled", agent_planner_mode(manifest)},
                         {"network", manifest.capabilities.network},
                         {"tools", manifest.capabilities.tools}};
  return Response::json(200, body.dump());
}

// Shows the two lists as the manifest holds them; nothing is filtered by them here.
Response get_api_agents_id_tools(const std::shared_ptr<AppState>& state, Request& request) {
  auto agent = routes::registered_agent(state, request, kToolsPath);
  if (!agent) return std::move(agent.error());
  const auto& manifest = agent->entry.manifest;
  nlohmann::json body = {{"tool_allowlist", manifest.tool_allowlist},
                         {"tool_blocklist", manifest.tool_blocklist}};
  return Response::json(200, body.dump());
}

Response get_api_agents_id_llm_tools(const std::shared_ptr<AppState>& state, Request& request) {
  auto agent = routes::registered_agent(state, request, kLlmToolsPath);
  if (!agent) return std::move(agent.error());
  auto definitions = agent->core->effective_llm_tool_definitions(agent->id);
  // Created as an array so that an empty list is sent as [] and not as null.
  nlohmann::json tools = nlohmann::json::array();
  // When the kernel gives no definitions, the reply is still 200, with an empty list and a
  // `tool_count` of 0.
  for (const auto& tool : definitions.value_or(std::vector<types::ToolDefinition>{})) {
    nlohmann::json object = {{"description", tool.description},
                             {"input_schema", tool.input_schema},
                             {"name", tool.name}};
    // The origin is read off the name's prefix here, while get_api_tools marks tools by the list
    // they came from.
    if (tool.name.starts_with("mcp_")) object["source"] = "mcp";
    tools.push_back(std::move(object));
  }
  const std::size_t count = tools.size();
  nlohmann::json body = {{"agent_id", routes::id_param(request)},
                         {"agent_name", agent->entry.name},
                         {"hint", kLlmToolsHint},
                         {"mode", kernel::agent_mode_name(agent->entry.mode)},
                         {"tool_count", count},
                         {"tools", std::move(tools)}};
  return Response::json(200, body.dump());
}

// Every tool an agent of this installation can be given: the built-in ones, then those of the
// connected MCP servers, marked as such.
Response get_api_tools(const std::shared_ptr<AppState>& state, Request&) {
  nlohmann::json tools = nlohmann::json::array();
  for (const auto& tool : runtime::builtin_tool_definitions()) {
    tools.push_back({{"description", tool.description},
                     {"input_schema", tool.input_schema},
                     {"name", tool.name}});
  }
  // The kernel is held weakly. Once it has shut down the lock fails, and the reply lists the
  // built-in tools alone.
  if (auto core = state->kernel->core.lock()) {
    for (const auto& tool : core->mcp_tool_definitions()) {
      tools.push_back({{"description", tool.description},
                       {"input_schema", tool.input_schema},
                       {"name", tool.name},
                       {"source", "mcp"}});
    }
  }
  // Counted before the array is moved into the body; a moved-from array is null and has size 0, so
  // counting later would report 0.
  const std::size_t total = tools.size();
  nlohmann::json body = {{"tools", std::move(tools)}, {"total", total}};
  return Response::json(200, body.dump());
}

}  // namespace velmiros::api
