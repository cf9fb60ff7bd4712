// The cron and schedule tools over the kernel handle, bound to the calling agent.
#include "velmiros/runtime/tools/schedule/schedule_tools.hpp"

#include <algorithm>

#include "tools/tool_input.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/tools/schedule/schedule_text.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

// Turns tool calls into operations on the kernel's cron jobs for the agent named in the context.
// find_schedule_tool maps a tool name to its handler, and the handlers answer with text or an
// error text. The schedule tools are layers over the cron ones: schedule_create builds a full job
// from loose input, schedule_action_create rewrites its input for schedule_create, and
// schedule_delete goes through cron_cancel. The handlers keep no state between calls; the jobs
// live behind the kernel handle.
constexpr std::string_view kLegacyKey = "__marlquin_schedules";
constexpr std::string_view kLegacyNote =
    "(Legacy note: old memory-only schedule entries exist under __marlquin_schedules \u2014 they "
    "never ran on a timer. New jobs use the kernel cron file; ignore or clear stale memory keys "
    "if you migrated.)";

// A member of an object input, or null.
const json* member(const json& input, const char* name) {
  // The returned pointer refers into the input, so it must not outlive it. A member that holds
  // JSON null still gives a non-null pointer, which is why callers also test the type.
  if (!input.is_object()) return nullptr;
  auto found = input.find(name);
  return found == input.end() ? nullptr : &*found;
}

ToolResult no_kernel() {
  return std::unexpected(std::string(kKernelHandleMissing));
}

// The jobs as indented JSON, members in ascending order of their names.
ToolResult jobs_text(const std::vector<json>& jobs, std::string_view failure) {
  json list = json::array();
  for (const auto& job : jobs) list.push_back(job);
  // dump throws on strings that are not valid UTF-8; the exception becomes a tool error that
  // starts with the failure text.
  try {
    return list.empty() ? std::string("[]") : list.dump(2);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(failure) + error.what());
  }
}

// The run time limit of an action schedule_create builds: 300 unless given, held to 10..3600.
std::uint64_t action_timeout(const json& input) {
  auto given = non_negative_member(input, "timeout_secs");
  if (!given) return 300;
  // A given 5 becomes 10, and 7200 becomes 3600.
  return std::clamp<std::uint64_t>(*given, 10, 3600);
}

}  // namespace

// Hands the input to the kernel unchanged, so the caller must supply the job in the kernel's own
// form, unlike with schedule_create.
ToolResult cron_create(const json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  if (!context.agent_id) return std::unexpected(std::string("Agent ID required for cron_create"));
  return handle_tool_result(context.kernel->cron_create(*context.agent_id, input));
}

ToolResult cron_list(const json&, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  if (!context.agent_id) return std::unexpected(std::string("Agent ID required for cron_list"));
  auto jobs = context.kernel->cron_list(*context.agent_id);
  if (!jobs) return std::unexpected(jobs.error().text());
  return jobs_text(*jobs, "Failed to serialize cron jobs: ");
}

// Checks ownership before cancelling, because the kernel's cron_cancel is given the job ID but not
// the agent. Dropping the listing step would let one agent name another agent's job.
ToolResult cron_cancel(const json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto job_id = string_member(input, "job_id");
  if (!job_id) return std::unexpected(std::string("Missing 'job_id' parameter"));
  if (!context.agent_id) return std::unexpected(std::string("Agent ID required for cron_cancel"));
  auto id = base::parse_uuid_any_form(*job_id);
  if (!id) return std::unexpected("Invalid job ID: invalid UUID text \"" + *job_id + "\"");
  // Only the caller's own jobs: another agent's job reads as not found.
  auto jobs = context.kernel->cron_list(*context.agent_id);
  if (!jobs) return std::unexpected(jobs.error().text());
  const bool owned = std::ranges::any_of(*jobs, [&](const json& job) {
    const auto listed = string_member(job, "id");
    // Parsed values are compared rather than texts, so two spellings of one UUID match. A listed
    // ID that cannot be parsed never equals id, which is known to hold a value here.
    return listed && base::parse_uuid_any_form(*listed) == id;
  });
  if (!owned)
    return std::unexpected("Internal error: Cron job " + base::to_string(*id) + " not found");
  // The kernel gets the ID as the caller wrote it, not the normalized form used in the not-found
  // message.
  if (auto cancelled = context.kernel->cron_cancel(*job_id); !cancelled) {
    return std::unexpected(cancelled.error().text());
  }
  return "Cron job '" + *job_id + "' cancelled.";
}

// Builds a complete cron job from a description, a schedule and optional members, then passes it
// to the kernel. Required members and the schedule are checked first, so a bad request creates
// nothing.
ToolResult schedule_create(const json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  if (!context.agent_id)
    return std::unexpected(std::string("Agent ID required for schedule_create"));
  auto description = string_member(input, "description");
  if (!description) return std::unexpected(std::string("Missing 'description' parameter"));
  auto schedule = string_member(input, "schedule");
  if (!schedule) return std::unexpected(std::string("Missing 'schedule' parameter"));
  auto expression = parse_schedule_text(*schedule);
  if (!expression) return std::unexpected(expression.error().text());
  const std::uint64_t timeout = action_timeout(input);
  json action;
  // The first match decides the action: a program path wins over an action object, and that wins
  // over a plain agent message.
  if (auto program = string_member(input, "program_path")) {
    action = {{"kind", "vesk_run"}, {"program_path", *program}, {"timeout_secs", timeout}};
  } else if (auto given = member(input, "action"); given && given->is_object()) {
    // A given action is copied as it stands; the timeout computed above is not added to it.
    action = *given;
  } else {
    // Without a message the description is used, so "Water plants" is sent as "[Scheduled] Water
    // plants".
    action = {{"kind", "agent_turn"},
              {"message", "[Scheduled] " + string_member(input, "message").value_or(*description)},
              {"timeout_secs", timeout}};
  }
  const json* given_delivery = member(input, "delivery");
  // A delivery that is not an object counts as absent and becomes kind "none".
  json delivery =
      given_delivery && given_delivery->is_object() ? *given_delivery : json{{"kind", "none"}};
  const json* given_enabled = member(input, "enabled");
  // A job starts enabled unless the member is a real boolean false; other types count as absent.
  const bool enabled =
      given_enabled && given_enabled->is_boolean() ? given_enabled->get<bool>() : true;
  // The expression was read in this machine's local time, so the job runs in that zone.
  json job = {
      {"name", sanitize_job_name(*description)},
      {"agent_id", *context.agent_id},
      {"schedule", {{"kind", "cron"}, {"expr", *expression}, {"tz", local_time_zone_name()}}},
      {"action", std::move(action)},
      {"delivery", std::move(delivery)},
      {"enabled", enabled}};
  return handle_tool_result(context.kernel->cron_create(*context.agent_id, job));
}

// Here "action" is the name of a workspace action, while schedule_create expects an object under
// the same key. This handler builds that object and swaps it in. The kernel and agent checks are
// left to schedule_create.
ToolResult schedule_action_create(const json& input, const ToolContext& context) {
  auto name = string_member(input, "action");
  if (!name) {
    return std::unexpected(
        std::string("schedule_action_create: missing required `action` parameter"));
  }
  json action = {{"kind", "workspace_action"}, {"action_name", *name}};
  // Optional members of the wrong type are left out without an error.
  if (auto args = member(input, "args"); args && args->is_array()) action["args"] = *args;
  if (auto env = member(input, "env"); env && env->is_object()) action["env"] = *env;
  if (auto mode = member(input, "mode"); mode && mode->is_string()) action["mode"] = *mode;
  if (auto timeout = non_negative_member(input, "timeout_secs")) action["timeout_secs"] = *timeout;
  // The input is const, so a copy is changed; description, schedule, delivery and enabled travel
  // along in it.
  json forwarded = input;
  forwarded["action"] = std::move(action);
  return schedule_create(forwarded, context);
}

// Gives the same jobs as cron_list and adds a note when the old memory key still holds a non-empty
// array.
ToolResult schedule_list(const json&, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  if (!context.agent_id) return std::unexpected(std::string("Agent ID required for schedule_list"));
  auto jobs = context.kernel->cron_list(*context.agent_id);
  if (!jobs) return std::unexpected(jobs.error().text());
  auto text = jobs_text(*jobs, "Failed to serialize jobs: ");
  if (!text) return text;
  // A failed recall is ignored, since the note is an extra and the job list is already complete.
  // The tests run from result to value to type, so nothing empty is dereferenced.
  if (auto legacy = context.kernel->memory_recall(std::string(kLegacyKey));
      legacy && *legacy && (*legacy)->is_array() && !(*legacy)->empty()) {
    *text += "\n\n" + std::string(kLegacyNote);
  }
  return text;
}

// "job_id" takes precedence over "id". The value is wrapped in a fresh input for cron_cancel,
// which also applies the ownership check.
ToolResult schedule_delete(const json& input, const ToolContext& context) {
  auto id = string_member(input, "job_id");
  if (!id) id = string_member(input, "id");
  if (!id)
    return std::unexpected(std::string("Missing 'job_id' or 'id' parameter (cron job UUID)"));
  return cron_cancel(json{{"job_id", *id}}, context);
}

// Names must match exactly, including case. An unknown name gives a null handler, which the caller
// has to test before calling.
ToolHandler find_schedule_tool(std::string_view name) {
  static constexpr std::pair<std::string_view, ToolHandler> kTools[] = {
      {"cron_create", &cron_create},
      {"cron_list", &cron_list},
      {"cron_cancel", &cron_cancel},
      {"schedule_create", &schedule_create},
      {"schedule_action_create", &schedule_action_create},
      {"schedule_list", &schedule_list},
      {"schedule_delete", &schedule_delete},
  };
  for (const auto& [tool, handler] : kTools) {
    if (tool == name) return handler;
  }
  return nullptr;
}

}  // namespace velmiros::runtime::tools
