// The schedule routes: cron jobs seen as "run this agent with this message on a cron
// expression", created and changed with a narrow body and the defaults that fill in the rest.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/cron/cron_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/cron/cron_routes.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

constexpr std::string_view kSchedulesPath = "/api/schedules";
constexpr std::string_view kSchedulePath = "/api/schedules/:id";
constexpr std::string_view kAgentsHint = "Use an id from GET /api/agents.";

// A registered agent by id (UUID text) or by exact name.
std::expected<base::Uuid, std::string> resolve_agent_ref(const kernel::Kernel& core,
                                                         const std::string& ref) {
  if (auto id = base::parse_uuid_any_form(ref)) {
    if (core.agents().registry().agent_entry_snapshot(*id)) return *id;
    return std::unexpected("No agent with id " + ref);
  }
  if (auto entry = core.agents().registry().find_agent_entry_by_name(ref)) return entry->id;
  return std::unexpected("No agent named " + ref);
}

bool five_words(std::string_view cron) {
  return text::split_white_space(cron).size() == 5;
}

std::string text_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The members a schedule body may hold.
constexpr std::array<std::string_view, 5> kScheduleMembers{"name", "cron", "agent_id", "message",
                                                           "enabled"};
constexpr std::string_view kUnknownMember = "Unknown schedule field";
constexpr std::string_view kUnknownMemberHint =
    "A schedule has name, cron, agent_id, message and enabled; POST /api/cron/jobs takes a whole "
    "job.";

// A member a schedule has no use for (a time zone, a delivery) would be dropped without a word,
// and the job would not do what its maker asked.
std::optional<std::string> unknown_member(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  for (const auto& item : body.items()) {
    if (std::ranges::find(kScheduleMembers, item.key()) == kScheduleMembers.end()) {
      return "Unknown field '" + item.key() + "'";
    }
  }
  return std::nullopt;
}

}  // namespace

std::string slugify_schedule_name(std::string_view name) {
  // Every character outside letters, digits, space, '-' and '_' becomes '_'.
  std::string replaced;
  const auto parts = text::split_at_non_word(name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    replaced += parts[i];
    if (i + 1 == parts.size()) break;
    const std::size_t at =
        static_cast<std::size_t>(parts[i].data() - name.data()) + parts[i].size();
    replaced += name[at] == ' ' ? ' ' : '_';
  }
  std::string slug;
  for (std::string_view word : text::split_white_space(replaced)) {
    if (!slug.empty()) slug += '-';
    slug += word;
  }
  if (slug.empty()) return "schedule";
  return slug.substr(0, text::floor_char_boundary(slug, 120));
}

Response get_api_schedules(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::cron_kernel(state, request, kSchedulesPath, "Schedule listing failed");
  if (!core) return core.error();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& meta : (*core)->cron().jobs().list_jobs())
    list.push_back(routes::cron_job_json(meta.job));
  const auto total = list.size();
  return Response::json(
      200,
      nlohmann::json{{"schedules", std::move(list)}, {"source", "kernel_cron"}, {"total", total}}
          .dump());
}

Response post_api_schedules(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  const auto fail = [&](unsigned status, std::string error, std::string detail,
                        std::optional<std::string> hint) {
    return api_error(status, request, std::string(kSchedulesPath), std::move(error),
                     std::move(detail), std::move(hint));
  };
  const std::string name = text_member(*body, "name");
  if (name.empty()) {
    return fail(400, "Missing schedule name", "JSON body must include a non-empty 'name' field.",
                "Pass name, cron, agent_id, and optional message for the scheduler.");
  }
  if (auto unknown = unknown_member(*body)) {
    return fail(400, std::string(kUnknownMember), *unknown, std::string(kUnknownMemberHint));
  }
  const std::string cron = text_member(*body, "cron");
  if (cron.empty()) {
    return fail(400, "Missing cron expression", "JSON body must include a non-empty 'cron' field.",
                "Use five fields: minute hour day-of-month month day-of-week.");
  }
  if (!five_words(cron)) {
    return fail(400, "Invalid cron expression",
                "Cron must have exactly 5 fields (minute hour dom mon dow), space-separated.",
                "Example: \"0 9 * * *\" for daily 9:00.");
  }
  const std::string agent_ref = text_member(*body, "agent_id");
  if (agent_ref.empty()) {
    return fail(400, "Missing agent_id", "JSON body must include 'agent_id' (UUID or agent name).",
                std::string(kAgentsHint));
  }
  const std::string message = text_member(*body, "message");
  bool enabled = true;
  if (auto it = body->find("enabled"); it != body->end() && it->is_boolean()) {
    enabled = it->get<bool>();
  }
  auto core = routes::cron_kernel(state, request, kSchedulesPath, "Schedule creation failed");
  if (!core) return core.error();
  auto agent = resolve_agent_ref(**core, agent_ref);
  if (!agent) return fail(404, "Agent not found", agent.error(), std::string(kAgentsHint));
  const std::string slug = slugify_schedule_name(name);
  const std::string agent_text = base::to_string(*agent);
  const nlohmann::json description = {
      {"agent_id", agent_text},
      {"name", slug},
      {"schedule", {{"kind", "cron"}, {"expr", cron}}},
      {"action",
       {{"kind", "agent_turn"},
        {"message", message.empty() ? std::string("[Scheduled task]") : message},
        {"timeout_secs", 300}}},
      {"delivery", {{"kind", "none"}}},
      {"enabled", enabled}};
  auto created = (*core)->agents().handle_for(std::nullopt)->cron_create(agent_text, description);
  if (!created) {
    return fail(400, "Schedule creation failed", created.error().text(),
                "Same shape as POST /api/cron/jobs — validate name, cron expr, and agent_id.");
  }
  nlohmann::json result = nlohmann::json::parse(*created, nullptr, false);
  if (result.is_discarded()) result = {{"raw", *created}};
  nlohmann::json answer = {{"name", slug}, {"result", result}, {"source", "kernel_cron"}};
  if (result.is_object() && result.contains("job_id") && result["job_id"].is_string()) {
    answer["id"] = result["job_id"];
  }
  return Response::json(201, answer.dump());
}

Response put_api_schedules_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  const std::string& text = routes::id_param(request);
  const auto fail = [&](unsigned status, std::string error, std::string detail,
                        std::optional<std::string> hint = std::nullopt) {
    return api_error(status, request, std::string(kSchedulePath), std::move(error),
                     std::move(detail), std::move(hint));
  };
  auto id = base::parse_uuid_any_form(text);
  if (!id) {
    return fail(400, "Invalid cron job id", "Expected a UUID (same as kernel cron job id).",
                "Use GET /api/schedules or GET /api/cron/jobs.");
  }
  if (auto unknown = unknown_member(*body)) {
    return fail(400, std::string(kUnknownMember), *unknown, std::string(kUnknownMemberHint));
  }
  auto core = routes::cron_kernel(state, request, kSchedulePath, "Schedule update failed");
  if (!core) return core.error();
  auto meta = (*core)->cron().jobs().get_cron_job_meta(*id);
  if (!meta) {
    return fail(404, "Schedule not found", "No cron job with id " + text + ".",
                "Use GET /api/schedules to list ids.");
  }
  kernel::CronJob job = meta->job;
  if (body->is_object() && !body->empty()) {
    if (auto it = body->find("enabled"); it != body->end() && it->is_boolean()) {
      job.enabled = it->get<bool>();
    }
    if (auto it = body->find("name"); it != body->end() && it->is_string()) {
      job.name = slugify_schedule_name(it->get<std::string>());
    }
    if (auto it = body->find("cron"); it != body->end() && it->is_string()) {
      if (!five_words(it->get<std::string>())) {
        return fail(400, "Invalid cron expression",
                    "Cron must have exactly 5 fields (minute hour dom mon dow).");
      }
      job.schedule = {types::CronSchedule::Cron{it->get<std::string>(), std::nullopt}};
    }
    if (auto it = body->find("agent_id"); it != body->end() && it->is_string()) {
      auto agent = resolve_agent_ref(**core, it->get<std::string>());
      if (!agent) return fail(404, "Agent not found", agent.error());
      job.agent_id = *agent;
    }
    if (auto it = body->find("message"); it != body->end() && it->is_string()) {
      if (auto* turn = std::get_if<types::CronAction::AgentTurn>(&job.action.value)) {
        turn->message = it->get<std::string>();
      }
    }
  }
  // A failed save leaves the change in memory only, and this route says nothing of it.
  auto updated = (*core)->cron().jobs().update_and_save(*id, std::move(job));
  if (!updated) {
    return fail(400, "Schedule update failed", updated.error().text(),
                "Validate merged fields against cron job rules.");
  }
  return Response::json(
      200,
      nlohmann::json{{"job_id", text}, {"source", "kernel_cron"}, {"status", "updated"}}.dump());
}

}  // namespace velmiros::api
