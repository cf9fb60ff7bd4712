// GET /api/mcp/servers: the MCP servers the kernel is set up for, those it is connected to with
// their tools and what those tools can do, and the readiness views computed afresh from the
// live connections. The server entries are copied under their own lock, which is released
// before the connection list is read.
#include <variant>

#include <nlohmann/json.hpp>

#include "velmiros/api/routes/integrations/integration_routes.hpp"
#include "velmiros/api/secrets/url_redaction.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/mcp/kernel_mcp.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/runtime/mcp/mcp_readiness.hpp"
#include "velmiros/runtime/mcp/vesk_context_policy.hpp"
#include "velmiros/types/config/mcp_server.hpp"

namespace velmiros::api {
namespace {

nlohmann::json mcp_list_transport_json(const types::McpTransportEntry& transport) {
  if (const auto* stdio = std::get_if<types::McpTransportEntry::Stdio>(&transport.kind)) {
    return {{"type", "stdio"}, {"command", stdio->command}, {"args", stdio->args}};
  }
  if (const auto* sse = std::get_if<types::McpTransportEntry::Sse>(&transport.kind)) {
    return {{"type", "sse"}, {"url", redact_url_credentials(sse->url)}};
  }
  // An address may carry the server's key (?apikey=...) or a user and password.
  return {{"type", "http"},
          {"url",
           redact_url_credentials(std::get<types::McpTransportEntry::Http>(transport.kind).url)}};
}

// The JSON form of a profile, without `note` when it has none.
nlohmann::json mcp_list_profile_json(const runtime::RepoIntelligenceProfile& profile) {
  nlohmann::json out = runtime::repo_intelligence_json(profile);
  if (!profile.note) out.erase("note");
  return out;
}

}  // namespace

nlohmann::json mcp_servers_reply(const std::vector<types::McpServerConfigEntry>& configured,
                                 const runtime::McpConnectionList& connections) {
  nlohmann::json configured_json = nlohmann::json::array();
  for (const auto& entry : configured) {
    configured_json.push_back({{"name", entry.name},
                               {"transport", mcp_list_transport_json(entry.transport)},
                               {"timeout_secs", entry.timeout_secs},
                               {"env", entry.env}});
  }

  const auto live = connections.snapshot();
  const auto rows = connections.tool_rows();
  const auto report = runtime::mcp_readiness_snapshot(rows);
  const auto workspace = runtime::detect_repo_intelligence_tools(rows);
  const auto policy = runtime::assess_context_freshness(rows);
  const auto per_server = runtime::repo_intelligence_by_server(rows);

  nlohmann::json connected = nlohmann::json::array();
  for (const auto& connection : live) {
    const auto tools = connection->tools();
    nlohmann::json tool_list = nlohmann::json::array();
    bool calendar_capable = false;
    for (const auto& tool : tools) {
      const auto tags = runtime::mcp_tool_tags(connection->name(), tool.name, tool.description);
      nlohmann::json readiness = nlohmann::json::object();
      for (const auto& tag : tags) readiness[tag] = true;
      const bool calendar = tags.contains("calendar");
      calendar_capable = calendar_capable || calendar;
      tool_list.push_back({{"name", tool.name},
                           {"description", tool.description},
                           {"calendar_like", calendar},
                           {"repo_intelligence_like", tags.contains("repo_intelligence")},
                           {"readiness", std::move(readiness)}});
    }
    nlohmann::json profile = nullptr;
    for (const auto& [name, server_profile] : per_server) {
      if (name == connection->name()) {
        profile = mcp_list_profile_json(server_profile);
        break;
      }
    }
    connected.push_back({{"name", connection->name()},
                         {"tools_count", tools.size()},
                         {"tools", std::move(tool_list)},
                         {"connected", true},
                         {"calendar_capable", calendar_capable},
                         {"repo_intelligence_profile", std::move(profile)}});
  }

  nlohmann::json tool_chain = nlohmann::json::array();
  for (auto& [tool, hint] : runtime::vesk_tool_chain_hints()) {
    tool_chain.push_back({{"tool", std::move(tool)}, {"hint", std::move(hint)}});
  }
  const std::size_t total_configured = configured_json.size();
  const std::size_t total_connected = connected.size();
  return {{"configured", std::move(configured_json)},
          {"connected", std::move(connected)},
          {"total_configured", total_configured},
          {"total_connected", total_connected},
          {"readiness", runtime::mcp_readiness_to_json(report.snapshot)},
          {"calendar_readiness", runtime::mcp_readiness_report_json(report)},
          {"repo_intelligence",
           {{"schema_version", workspace.schema_version},
            {"workspace_profile", mcp_list_profile_json(workspace)},
            {"vesk_tool_chain", std::move(tool_chain)}}},
          {"vesk_policy", runtime::context_freshness_assessment_json(policy)}};
}

Response get_api_mcp_servers(const std::shared_ptr<AppState>& state, Request&) {
  auto core = state && state->kernel ? state->kernel->core.lock() : nullptr;
  nlohmann::json reply;
  if (core && core->mcp()) {
    const auto configured = core->mcp()->effective_servers();
    reply = mcp_servers_reply(configured, *core->mcp()->connections());
  } else {
    reply = mcp_servers_reply({}, runtime::McpConnectionList{});
  }
  return Response::json(200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace velmiros::api
