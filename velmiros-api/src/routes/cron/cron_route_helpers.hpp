// What the cron, schedule and trigger routes share: the kernel or the refusal when it is gone,
// a job in its JSON form, and the delete and run-now bodies that the schedule routes reuse.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/kernel/cron/cron_job.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api::routes {

// The booted kernel, or 500 with `error` and "Shutdown in progress" once it is gone.
std::expected<std::shared_ptr<kernel::Kernel>, Response> cron_kernel(
    const std::shared_ptr<AppState>& state, const Request& request, std::string_view path,
    std::string_view error);

// The job with its keys in sorted order; null when it cannot be written.
nlohmann::json cron_job_json(const kernel::CronJob& job);

// DELETE /api/cron/jobs/{id} and POST /api/cron/jobs/{id}/run, with their answers.
Response delete_cron_job(kernel::Kernel& core, const Request& request);
Response run_cron_job_now(const std::shared_ptr<kernel::Kernel>& core, const Request& request);

}  // namespace velmiros::api::routes
