// An agent's mode (how much of its tool set the model is offered), its tool allow and block
// lists, and its model.
#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/api/routes/agents/agent_toml_sync.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api {
namespace {

constexpr std::string_view kModePath = "/api/agents/:id/mode";
using routes::kModelPath;
using routes::kToolsPath;

std::optional<kernel::AgentMode> mode_named(std::string_view name) {
  for (auto mode :
       {kernel::AgentMode::Observe, kernel::AgentMode::Assist, kernel::AgentMode::Full}) {
    if (kernel::agent_mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

// The string elements of an array member; none when the member is no array.
std::optional<std::vector<std::string>> string_list(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

void sync_if_registered(kernel::Kernel& core, const kernel::AgentId& id) {
  if (auto entry = core.agents().registry().agent_entry_snapshot(id)) sync_agent_toml(core, *entry);
}

}  // namespace

Response put_api_agents_id_mode(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<routes::SetModeRequest>(request);
  if (!body) return std::move(body.error());
  auto mode = mode_named(body->mode);
  if (!mode) {
    document::ReadError error;
    error.message =
        "unknown variant `" + body->mode + "`, expected one of `observe`, `assist`, `full`";
    error.key_path = {"mode"};
    auto refusal = types::json_data_rejection(std::move(error));
    return Response::text(refusal.status, refusal.text);
  }
  const std::string& id_text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return routes::invalid_agent_id(request, kModePath);
  auto core = routes::kernel_of(state);
  if (!core || !core->agents().registry().set_agent_mode(*id, *mode)) {
    return routes::agent_not_registered(
        request, kModePath, std::string("Spawn an agent or pick a valid id from GET /api/agents."));
  }
  nlohmann::json reply = {
      {"status", "updated"}, {"agent_id", id_text}, {"mode", kernel::agent_mode_name(*mode)}};
  return Response::json(200, reply.dump());
}

Response put_api_agents_id_tools(const std::shared_ptr<AppState>& state, Request& request) {
  auto parsed = json_body_value(request);
  if (!parsed) return std::move(parsed.error());
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kToolsPath);
  auto allow = string_list(*parsed, "tool_allowlist");
  auto block = string_list(*parsed, "tool_blocklist");
  if (!allow && !block) {
    return api_error(400, request, std::string(kToolsPath), "Missing tool filters",
                     "Provide 'tool_allowlist' and/or 'tool_blocklist'.");
  }
  auto core = routes::kernel_of(state);
  if (!core) {
    return api_error(500, request, std::string(kToolsPath), "Update tool filters failed",
                     std::string(routes::kKernelGone));
  }
  if (auto r = core->agents().set_agent_tool_filters(*id, std::move(allow), std::move(block)); !r) {
    return routes::kernel_error_response(request, kToolsPath, r.error());
  }
  sync_if_registered(*core, *id);
  return Response::json(200, R"({"status":"ok"})");
}

Response put_api_agents_id_model(const std::shared_ptr<AppState>& state, Request& request) {
  auto parsed = json_body_value(request);
  if (!parsed) return std::move(parsed.error());
  const nlohmann::json& body = *parsed;
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kModelPath);
  const nlohmann::json* model =
      body.is_object() && body.contains("model") ? &body["model"] : nullptr;
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return api_error(400, request, std::string(kModelPath), "Missing model",
                     "JSON body must include non-empty 'model'.",
                     "Optional 'provider' overrides resolution.");
  }
  std::string model_text = model->get<std::string>();
  std::optional<std::string> provider;
  if (auto it = body.find("provider"); it != body.end() && it->is_string()) {
    provider = it->get<std::string>();
  }
  auto core = routes::kernel_of(state);
  if (!core) {
    return api_error(500, request, std::string(kModelPath), "Set model failed",
                     std::string(routes::kKernelGone),
                     "Verify the model exists in GET /api/models.");
  }
  if (auto r = core->agents().set_agent_model(*id, model_text, provider); !r) {
    return routes::kernel_error_response(request, kModelPath, r.error());
  }
  nlohmann::json reply = {{"status", "ok"}, {"model", model_text}, {"provider", ""}};
  if (auto entry = core->agents().registry().agent_entry_snapshot(*id)) {
    sync_agent_toml(*core, *entry);
    reply["model"] = entry->manifest.model.model;
    reply["provider"] = entry->manifest.model.provider;
  }
  return Response::json(200, reply.dump());
}

}  // namespace velmiros::api
