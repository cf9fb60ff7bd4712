// The cron job routes: the job JSON form, create through the kernel handle, replace, enable,
// delete, status and the on-demand run.
#include "velmiros/api/routes/cron/cron_routes.hpp"

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/cron/cron_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api {
namespace {

constexpr std::string_view kJobsPath = "/api/cron/jobs";
constexpr std::string_view kJobPath = "/api/cron/jobs/:id";
constexpr std::string_view kEnablePath = "/api/cron/jobs/:id/enable";
constexpr std::string_view kStatusPath = "/api/cron/jobs/:id/status";
constexpr std::string_view kRunPath = "/api/cron/jobs/:id/run";
constexpr std::string_view kListHint = "List jobs with GET /api/cron/jobs.";

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

Response invalid_job_id(const Request& request, std::string_view path) {
  return api_error(400, request, std::string(path), "Invalid job ID", "Job id must be a UUID.",
                   "Use the id from GET /api/cron/jobs.");
}

// The library-action line of a job that runs a program, written when one is created or replaced.
void note_vesk_job(kernel::Kernel& core, const nlohmann::json& body, std::string_view action) {
  if (!body.is_object()) return;
  auto it = body.find("action");
  if (it == body.end() || !it->is_object()) return;
  auto kind = it->find("kind");
  if (kind == it->end() || !kind->is_string() || kind->get<std::string>() != "vesk_run") return;
  auto program = it->find("program_path");
  const std::string path =
      program != it->end() && program->is_string() ? program->get<std::string>() : "";
  core.agents().append_product_telemetry("vesk_library_actions.jsonl",
                                         {{"action", std::string(action)},
                                          {"path_scope", std::string(vesk_path_scope(path))},
                                          {"file_kind", std::string(vesk_file_kind(path))}});
}

std::string lower_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace routes {

std::expected<std::shared_ptr<kernel::Kernel>, Response> cron_kernel(
    const std::shared_ptr<AppState>& state, const Request& request, std::string_view path,
    std::string_view error) {
  auto core = kernel_of(state);
  if (!core) {
    return std::unexpected(
        api_error(500, request, std::string(path), std::string(error), std::string(kKernelGone)));
  }
  return core;
}

nlohmann::json cron_job_json(const kernel::CronJob& job) {
  // Built as a map: its keys come out sorted, like every object these routes write.
  auto parsed =
      nlohmann::json::parse(kernel::write_cron_job(job).dump(
                                -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                            nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

Response delete_cron_job(kernel::Kernel& core, const Request& request) {
  auto id = base::parse_uuid_any_form(id_param(request));
  if (!id) return invalid_job_id(request, kJobPath);
  auto removed = core.cron().jobs().remove_and_save(*id);
  if (!removed) {
    return api_error(404, request, std::string(kJobPath), "Cron job not found",
                     removed.error().text(), std::string(kListHint));
  }
  // A failed save leaves the change in memory only.
  if (removed->save_error)
    logger().warn("Could not save the cron jobs", {{"error", removed->save_error->text()}});
  return Response::json(200, nlohmann::json{{"status", "deleted"}}.dump());
}

Response run_cron_job_now(const std::shared_ptr<kernel::Kernel>& core, const Request& request) {
  const std::string& text = id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id) return invalid_job_id(request, kRunPath);
  auto job = core->cron().jobs().cron_job_for_manual_run(*id);
  if (!job) {
    if (job.error() == kernel::ManualRunRefusal::NotFound) {
      return api_error(404, request, std::string(kRunPath), "Job not found",
                       "No cron job with id " + text + ".", std::string(kListHint));
    }
    return api_error(400, request, std::string(kRunPath), "Job is disabled",
                     "Enable the job before running it on demand.",
                     "PUT /api/cron/jobs/:id/enable with {\"enabled\": true}.");
  }
  std::weak_ptr<kernel::Kernel> weak = core;
  core->agents().run_detached([weak, job = std::move(*job)] {
    auto k = weak.lock();
    if (!k) return;
    const std::string name = job.name;
    auto outcome = k->cron().execute_cron_job(job);
    if (outcome) {
      logger().info("On-demand cron job completed", {{"job", name}});
    } else {
      logger().warn("On-demand cron job failed",
                    {{"job", name}, {"error", outcome.error().text()}});
    }
  });
  return Response::json(200, nlohmann::json{{"job_id", text}, {"status", "triggered"}}.dump());
}

}  // namespace routes

std::string_view vesk_path_scope(std::string_view path) {
  const std::string p = lower_slashes(path);
  const std::string_view v = p;
  if (v.find("/vesk-library/") != std::string_view::npos || v.ends_with("/vesk-library")) {
    return "vesk_library";
  }
  if (v.find("/workspaces/") != std::string_view::npos ||
      v.find("/agents/") != std::string_view::npos) {
    return "workspaces_or_agents";
  }
  if (v.starts_with("vesk-library/")) return "vesk_library";
  if (v.starts_with("workspaces/") || v.starts_with("agents/")) return "workspaces_or_agents";
  return "other";
}

std::string_view vesk_file_kind(std::string_view path) {
  const std::string p = lower_slashes(path);
  if (p.size() >= 5 && p.ends_with(".lang")) return "lang";
  if (p.ends_with(".vesk")) return "vesk";
  return "other";
}

Response get_api_cron_jobs(const std::shared_ptr<AppState>& state, Request& request) {
  std::optional<base::Uuid> agent;
  if (auto text = query_param(request, "agent_id")) {
    agent = base::parse_uuid_any_form(*text);
    if (!agent) {
      return api_error(400, request, std::string(kJobsPath), "Invalid agent_id",
                       "The agent_id query parameter must be a UUID.");
    }
  }
  auto core = routes::cron_kernel(state, request, kJobsPath, "Cron job listing failed");
  if (!core) return core.error();
  std::vector<kernel::CronJob> jobs;
  if (agent) {
    jobs = (*core)->cron().jobs().jobs_of(*agent);
  } else {
    for (auto& meta : (*core)->cron().jobs().list_jobs()) jobs.push_back(std::move(meta.job));
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& job : jobs) list.push_back(routes::cron_job_json(job));
  return Response::json(200, nlohmann::json{{"jobs", list}, {"total", jobs.size()}}.dump());
}

Response post_api_cron_jobs(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  auto core = routes::cron_kernel(state, request, kJobsPath, "Cron job creation failed");
  if (!core) return core.error();
  std::string agent;
  if (body->is_object() && body->contains("agent_id") && (*body)["agent_id"].is_string()) {
    agent = (*body)["agent_id"].get<std::string>();
  }
  auto created = (*core)->agents().handle_for(std::nullopt)->cron_create(agent, *body);
  if (!created) {
    return api_error(400, request, std::string(kJobsPath), "Cron job creation failed",
                     created.error().text(),
                     "Validate agent_id (UUID), name, schedule, action, and optional delivery "
                     "against the cron schema.");
  }
  note_vesk_job(**core, *body, "cron_vesk_run_create");
  return Response::json(201, nlohmann::json{{"result", *created}}.dump());
}

Response put_api_cron_jobs_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  const std::string& text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id) return invalid_job_id(request, kJobPath);
  auto job = kernel::cron_job_from_body(*body, *id);
  if (!job) {
    return api_error(400, request, std::string(kJobPath), "Invalid cron job body",
                     job.error().text(), "Use the same JSON shape as POST /api/cron/jobs.");
  }
  auto core = routes::cron_kernel(state, request, kJobPath, "Cron job update failed");
  if (!core) return core.error();
  auto updated = (*core)->cron().jobs().update_and_save(*id, std::move(*job));
  if (!updated) {
    return api_error(400, request, std::string(kJobPath), "Cron job update failed",
                     updated.error().text());
  }
  note_vesk_job(**core, *body, "cron_vesk_run_update");
  // A failed save leaves the change in memory only.
  if (updated->save_error)
    logger().warn("Could not save the cron jobs", {{"error", updated->save_error->text()}});
  return Response::json(200, nlohmann::json{{"job_id", text}, {"status", "updated"}}.dump());
}

Response delete_api_cron_jobs_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::cron_kernel(state, request, kJobPath, "Cron job not found");
  if (!core) return core.error();
  return routes::delete_cron_job(**core, request);
}

Response put_api_cron_jobs_id_enable(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  bool enabled = true;
  if (body->is_object() && body->contains("enabled") && (*body)["enabled"].is_boolean()) {
    enabled = (*body)["enabled"].get<bool>();
  }
  const std::string& text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id) return invalid_job_id(request, kEnablePath);
  auto core = routes::cron_kernel(state, request, kEnablePath, "Cron job not found");
  if (!core) return core.error();
  auto set = (*core)->cron().jobs().set_enabled_and_save(*id, enabled);
  if (!set) {
    return api_error(404, request, std::string(kEnablePath), "Cron job not found",
                     set.error().text(), std::string(kListHint));
  }
  // A failed save leaves the change in memory only.
  if (set->save_error)
    logger().warn("Could not save the cron jobs", {{"error", set->save_error->text()}});
  return Response::json(200, nlohmann::json{{"enabled", enabled}, {"id", text}}.dump());
}

Response get_api_cron_jobs_id_status(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id) return invalid_job_id(request, kStatusPath);
  auto core = routes::cron_kernel(state, request, kStatusPath, "Job not found");
  if (!core) return core.error();
  auto meta = (*core)->cron().jobs().get_cron_job_meta(*id);
  if (!meta) {
    return api_error(404, request, std::string(kStatusPath), "Job not found",
                     "No cron job with id " + text + ".", std::string(kListHint));
  }
  nlohmann::json out = {{"consecutive_errors", meta->consecutive_errors},
                        {"job", routes::cron_job_json(meta->job)},
                        {"last_status", meta->last_status ? nlohmann::json(*meta->last_status)
                                                          : nlohmann::json(nullptr)},
                        {"one_shot", meta->one_shot}};
  return Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response post_api_cron_jobs_id_run(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::cron_kernel(state, request, kRunPath, "Job not found");
  if (!core) return core.error();
  return routes::run_cron_job_now(*core, request);
}

}  // namespace velmiros::api
