// The trigger routes: list, create, switch and remove the kernel's event triggers, which live
// in memory only.
#include <set>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/cron/cron_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/cron/cron_routes.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/triggers/trigger_service.hpp"

namespace velmiros::api {
namespace {

constexpr std::string_view kTriggersPath = "/api/triggers";
constexpr std::string_view kTriggerPath = "/api/triggers/:id";

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

nlohmann::json trigger_json(const kernel::Trigger& t) {
  return {{"agent_id", base::to_string(t.agent_id)},
          {"created_at", types::write_cron_instant_with_offset(t.created_at)},
          {"enabled", t.enabled},
          {"fire_count", t.fire_count},
          {"id", base::to_string(t.id)},
          {"max_fires", t.max_fires},
          {"pattern", kernel::write_trigger_pattern(t.pattern)},
          {"prompt_template", t.prompt_template}};
}

Response invalid_trigger_id(const Request& request) {
  return api_error(400, request, std::string(kTriggerPath), "Invalid trigger ID",
                   "Trigger id must be a valid UUID.", "Use GET /api/triggers to list ids.");
}

Response trigger_not_found(const Request& request, const std::string& text) {
  return api_error(404, request, std::string(kTriggerPath), "Trigger not found",
                   "No trigger registered for id " + text + ".",
                   "List triggers with GET /api/triggers.");
}

// The first key given twice inside the body's "pattern", which the parsed body no longer shows
// (its last value wins there).
std::optional<std::string> repeated_pattern_key(std::string_view body) {
  struct Open {
    bool in_pattern = false;
    std::set<std::string> keys;
  };
  std::vector<Open> open;
  std::string root_key;
  std::optional<std::string> repeated;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      const bool in_pattern =
          open.size() == 1 ? root_key == "pattern" : !open.empty() && open.back().in_pattern;
      open.push_back({in_pattern, {}});
    } else if (event == Event::object_end || event == Event::array_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == Event::key && !open.empty()) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (open.size() == 1) root_key = name;
      if (open.back().in_pattern && !open.back().keys.insert(name).second && !repeated) {
        repeated = name;
      }
    }
    return true;
  };
  // Only the keys are wanted: a body the parser refuses has been answered before.
  const nlohmann::json read = nlohmann::json::parse(body, watch, false);
  return read.is_discarded() ? std::nullopt : repeated;
}

}  // namespace

Response get_api_triggers(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::cron_kernel(state, request, kTriggersPath, "Trigger listing failed");
  if (!core) return core.error();
  std::optional<base::Uuid> agent;
  if (auto text = query_param(request, "agent_id")) agent = base::parse_uuid_any_form(*text);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : (*core)->triggers().engine().list_triggers(agent))
    list.push_back(trigger_json(t));
  return Response::json(200, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response post_api_triggers(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  const auto fail = [&](unsigned status, std::string error, std::string detail, std::string hint) {
    return api_error(status, request, std::string(kTriggersPath), std::move(error),
                     std::move(detail), std::move(hint));
  };
  const nlohmann::json fields = body->is_object() ? *body : nlohmann::json::object();
  auto agent_it = fields.find("agent_id");
  if (agent_it == fields.end() || !agent_it->is_string()) {
    return fail(400, "Missing agent_id", "JSON body must include 'agent_id' (UUID).",
                "Use an agent id from GET /api/agents.");
  }
  auto agent = base::parse_uuid_any_form(agent_it->get<std::string>());
  if (!agent) {
    return fail(400, "Invalid agent_id", "agent_id must be a valid UUID.",
                "Use GET /api/agents to list valid ids.");
  }
  auto pattern_it = fields.find("pattern");
  if (pattern_it == fields.end()) {
    return fail(400, "Missing pattern", "JSON body must include a 'pattern' object.",
                "Define when the trigger should fire (event type, filters, etc.).");
  }
  auto pattern = kernel::read_trigger_pattern(*pattern_it);
  if (auto repeated = repeated_pattern_key(request.body)) {
    pattern = std::unexpected(kernel::TriggerPatternError::of(
        kernel::TriggerPatternErrorKind::InvalidValue, "duplicate field `" + *repeated + "`"));
  }
  if (!pattern) {
    logger().warn("Invalid trigger pattern: " + pattern.error().text());
    return fail(400, "Invalid trigger pattern",
                "Could not parse pattern: " + pattern.error().text(),
                "See TriggerPattern schema in the API docs / kernel types.");
  }
  std::string prompt = "Event: {{event}}";
  if (auto it = fields.find("prompt_template"); it != fields.end() && it->is_string()) {
    prompt = it->get<std::string>();
  }
  std::uint64_t max_fires = 0;
  // The body reader gives a non-negative integer a signed number unless it only fits unsigned.
  if (auto it = fields.find("max_fires");
      it != fields.end() && it->is_number_integer() &&
      (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
    max_fires = it->get<std::uint64_t>();
  }
  auto core = routes::cron_kernel(state, request, kTriggersPath, "Trigger registration failed");
  if (!core) return core.error();
  auto id = (*core)->triggers().register_for_agent(*agent, std::move(*pattern), std::move(prompt),
                                                   max_fires);
  if (!id) {
    const std::string detail = id.error().text();
    logger().warn("Trigger registration failed: " + detail);
    return fail(404, "Trigger registration failed", detail,
                "Verify the agent exists and is running.");
  }
  return Response::json(201, nlohmann::json{{"agent_id", base::to_string(*agent)},
                                            {"trigger_id", base::to_string(*id)}}
                                 .dump());
}

Response put_api_triggers_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  const std::string& text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id) return invalid_trigger_id(request);
  if (!body->is_object() || !body->contains("enabled") || !(*body)["enabled"].is_boolean()) {
    return api_error(400, request, std::string(kTriggerPath), "Missing enabled field",
                     "JSON body must include boolean 'enabled'.",
                     "Send {\"enabled\": true} or {\"enabled\": false}.");
  }
  const bool enabled = (*body)["enabled"].get<bool>();
  auto core = routes::cron_kernel(state, request, kTriggerPath, "Trigger not found");
  if (!core) return core.error();
  if (!(*core)->triggers().engine().set_trigger_enabled(*id, enabled)) {
    return trigger_not_found(request, text);
  }
  return Response::json(
      200,
      nlohmann::json{{"enabled", enabled}, {"status", "updated"}, {"trigger_id", text}}.dump());
}

Response delete_api_triggers_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id) return invalid_trigger_id(request);
  auto core = routes::cron_kernel(state, request, kTriggerPath, "Trigger not found");
  if (!core) return core.error();
  if (!(*core)->triggers().engine().remove_trigger(*id)) return trigger_not_found(request, text);
  return Response::json(200, nlohmann::json{{"status", "removed"}, {"trigger_id", text}}.dump());
}

}  // namespace velmiros::api
