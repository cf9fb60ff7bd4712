// The routes of the kernel's scheduled jobs and event triggers: cron jobs (list, create,
// replace, enable, delete, status, run now), schedules (a narrow face of the same jobs) and
// triggers (list, create, enable, delete).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// Cron jobs.
Response get_api_cron_jobs(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_cron_jobs(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_cron_jobs_id(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_cron_jobs_id(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_cron_jobs_id_enable(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_cron_jobs_id_status(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_cron_jobs_id_run(const std::shared_ptr<AppState>& state, Request& request);

// Schedules.
Response get_api_schedules(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_schedules(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_schedules_id(const std::shared_ptr<AppState>& state, Request& request);

// Triggers.
Response get_api_triggers(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_triggers(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_triggers_id(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_triggers_id(const std::shared_ptr<AppState>& state, Request& request);

// The audit trail: the newest entries (filter "q", count "n"), the chain check, and the cron
// run history (the trail's cron entries among the newest "n").
Response get_api_audit_recent(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_audit_verify(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_cron_runs(const std::shared_ptr<AppState>& state, Request& request);

// Where a program path lies ("vesk_library", "workspaces_or_agents", "other") and what kind of
// file it names ("lang", "vesk", "other"), for the library-action telemetry line.
std::string_view vesk_path_scope(std::string_view path);
std::string_view vesk_file_kind(std::string_view path);

// A schedule name as stored: characters other than letters, digits, spaces, '-' and '_' become
// '_', runs of spaces join the words with '-', at most 120 bytes; "schedule" when empty.
std::string slugify_schedule_name(std::string_view name);

}  // namespace velmiros::api
