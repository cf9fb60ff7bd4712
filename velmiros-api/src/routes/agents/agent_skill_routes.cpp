// An agent's assigned skills and MCP servers beside what the system offers, and replacing its
// skills. An empty assignment means every one ("all"), a non-empty one only those listed.
#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_session_routes.hpp"
#include "velmiros/api/routes/agents/agent_toml_sync.hpp"
#include "velmiros/kernel/agents/agent_tools.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"

namespace velmiros::api {
namespace {

using routes::kSkillsPath;
constexpr std::string_view kMcpPath = "/api/agents/:id/mcp_servers";

nlohmann::json assignment_view(const std::vector<std::string>& assigned,
                               std::vector<std::string> available) {
  return {{"assigned", assigned},
          {"available", std::move(available)},
          {"mode", assigned.empty() ? "all" : "allowlist"}};
}

// The string elements of `skills`, in order; any other body shape gives an empty list.
std::vector<std::string> skills_from_body(const nlohmann::json& body) {
  std::vector<std::string> skills;
  if (!body.is_object()) return skills;
  auto it = body.find("skills");
  if (it == body.end() || !it->is_array()) return skills;
  for (const auto& element : *it) {
    if (element.is_string()) skills.push_back(element.get<std::string>());
  }
  return skills;
}

}  // namespace

Response get_api_agents_id_skills(const std::shared_ptr<AppState>& state, Request& request) {
  auto agent = routes::registered_agent(state, request, kSkillsPath);
  if (!agent) return std::move(agent.error());
  auto body = assignment_view(agent->entry.manifest.skills, agent->core->skills().names());
  return Response::json(200, body.dump());
}

Response put_api_agents_id_skills(const std::shared_ptr<AppState>& state, Request& request) {
  // The body is read before anything else, as the JSON extractor does.
  auto body_value = json_body_value(request);
  if (!body_value) return std::move(body_value.error());
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kSkillsPath);
  std::vector<std::string> skills = skills_from_body(*body_value);
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kSkillsPath);
  if (auto set = core->set_agent_skills(*id, skills); !set) {
    return routes::kernel_error_response(request, kSkillsPath, set.error());
  }
  if (auto entry = core->agents().registry().agent_entry_snapshot(*id)) {
    sync_agent_toml(*core, *entry);
  }
  nlohmann::json body = {{"skills", std::move(skills)}, {"status", "ok"}};
  return Response::json(200, body.dump());
}

Response get_api_agents_id_mcp_servers(const std::shared_ptr<AppState>& state, Request& request) {
  auto agent = routes::registered_agent(state, request, kMcpPath);
  if (!agent) return std::move(agent.error());
  const std::vector<std::string> servers = agent->core->mcp_server_names();
  std::vector<std::string> available;
  for (const auto& tool : agent->core->mcp_tool_definitions()) {
    auto owner = kernel::resolve_mcp_tool_server(tool.name, servers);
    if (owner && std::ranges::find(available, *owner) == available.end()) {
      available.push_back(std::move(*owner));
    }
  }
  auto body = assignment_view(agent->entry.manifest.mcp_servers, std::move(available));
  return Response::json(200, body.dump());
}

}  // namespace velmiros::api
