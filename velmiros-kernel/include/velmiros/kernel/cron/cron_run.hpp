// One run of a cron job (`execute_cron_job`), the delivery of its output
// (`deliver_cron_output`), and the kernel handle's cron operations on the job store.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/kernel/cron/cron_job.hpp"

namespace velmiros::kernel {

class Kernel;

// Runs the job's action once and keeps the books of the outcome: the job store, the audit
// trail, the cron events and the delivery. The output text, or the failure text. `stop` ends
// waits early (the kernel's shutdown), as a time limit would.
std::expected<std::string, std::string> execute_cron_job(Kernel& kernel, const CronJob& job,
                                                         std::stop_token stop = {});

// Sends a run's output where the job's delivery says; an empty output sends nothing.
std::expected<void, std::string> deliver_cron_output(Kernel& kernel, const base::Uuid& agent,
                                                     const types::CronDelivery& delivery,
                                                     const std::string& output);

// A job from the JSON a route or tool gives: "name", "schedule", "action", optional
// "delivery" (none unless an object) and "enabled" (true unless a boolean), with `id`, created
// now. The owner is `agent` when given, else the body's "agent_id" ("Missing agent_id" when it
// is not a string). "one_shot" and the members a listed job carries ("id", "created_at",
// "last_run", "next_run") are passed over; any other member is refused. Errors: "Missing 'name'
// field", "Unknown field '...' (...)", "Invalid schedule: ...", "Invalid action: ...", "Invalid
// delivery: ...", "Invalid agent ID: ...".
std::expected<CronJob, std::string> cron_job_from_body(
    const nlohmann::json& body, const base::Uuid& id,
    const std::optional<std::string>& agent = std::nullopt);

// The kernel handle's cron operations, for the calling agent. `cron_create` answers
// {"job_id":..,"status":"created"}; every failure is one line of text.
std::expected<std::string, std::string> kernel_cron_create(Kernel& kernel, const std::string& agent,
                                                           const nlohmann::json& description);
std::expected<std::vector<nlohmann::json>, std::string> kernel_cron_list(Kernel& kernel,
                                                                         const std::string& agent);
std::expected<void, std::string> kernel_cron_cancel(Kernel& kernel, const std::string& job_id);

// After the agents are restored: jobs of agents that no longer exist move to the agent named
// "assistant" (else the first agent), then same-name and same-program duplicates go. Nothing
// changes when no agent exists. Does not write the job file.
struct CronReconciliation {
  std::size_t reassigned = 0;
  std::size_t deduped_names = 0;
  std::size_t deduped_vesk = 0;
  bool changed() const { return reassigned + deduped_names + deduped_vesk > 0; }
};
CronReconciliation reconcile_cron_jobs(Kernel& kernel);

// Boot's parts: reads the job file into the store before the agents are restored (a file that
// does not read leaves it empty); after they are, reconciles the jobs with them and writes the
// file back when that changed anything.
void load_persisted_cron_jobs(Kernel& kernel);
void reconcile_persisted_cron_jobs(Kernel& kernel);

// The body of the cron tick: every 15 seconds (the first at once, missed ticks skipped) the due
// jobs run one after another; the job file is written every 20 ticks, before a one-shot job
// runs, and once more at shutdown.
void run_cron_tick(Kernel& kernel, std::stop_token stop);

}  // namespace velmiros::kernel
