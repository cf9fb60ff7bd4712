// The cron service (`CronService`): the job store, the tick that runs the due jobs, one run of a
// job with the delivery of its output, the reconciliation of the stored jobs with the agents, and
// the kernel handle's cron operations. The rest of the kernel is reached only through `CronHost`.
//
//     CronService cron(std::move(host), home / "cron_jobs.json", config.max_cron_jobs);
//     cron.load_persisted();               // before the agents are restored
//     cron.reconcile_persisted();          // after
//     std::jthread tick([&](std::stop_token stop) { cron.run_cron_tick(stop); });
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_error.hpp"
#include "velmiros/kernel/cron/cron_job.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"
#include "velmiros/kernel/cron_error.hpp"
#include "velmiros/kernel/supervisor.hpp"
#include "velmiros/kernel/time_limit.hpp"
#include "velmiros/types/events/event_payload.hpp"

namespace velmiros::types {
struct AgentManifest;
}  // namespace velmiros::types

namespace velmiros::memory {
class AuditLog;
class MemorySubstrate;
}  // namespace velmiros::memory

namespace velmiros::runtime::tools {
class ChildPidRegistry;
class ProcessManager;
}  // namespace velmiros::runtime::tools

namespace velmiros::kernel {

// What a cron run needs of the rest of the kernel. A function left empty is a fault of the
// wiring: the kernel fills every one.
struct CronHost {
  std::filesystem::path home_dir;
  // The operator's allow list for outbound requests, which webhook deliveries share.
  std::vector<std::string> webhook_allowed_hosts;
  std::shared_ptr<memory::MemorySubstrate> memory;
  std::shared_ptr<memory::AuditLog> audit_log;
  std::shared_ptr<Supervisor> supervisor;
  // The manager of the long-running children that tools start (installed after the boot).
  std::function<std::shared_ptr<runtime::tools::ProcessManager>()> processes;
  std::shared_ptr<runtime::tools::ChildPidRegistry> child_pids;
  // Runs a task on a thread its owner joins before the kernel goes.
  TaskRunner run_detached;
  // Publishes a system event (from no agent, to every agent) and wakes the agents whose
  // triggers match it.
  std::function<void(types::EventPayload)> publish_event;
  // A copy of the registered agent's manifest; none for an unknown agent.
  std::function<std::optional<types::AgentManifest>(const base::Uuid&)> agent_manifest;
  // The registered agents' ids and names, in the listing order.
  std::function<std::vector<std::pair<base::Uuid, std::string>>()> agent_names;
  // Sends a text on a chat adapter on behalf of the agent, as the kernel handle's channel send
  // does; on failure "Channel send failed: " and the adapter's error, or the NotFound text when
  // no adapter of the name runs.
  std::function<std::expected<void, channels::ChannelError>(
      const base::Uuid& agent, const std::string& channel, const std::string& recipient,
      const std::string& text)>
      channel_send;
  // A full turn of the agent: the reply text or the error's text. A run that is no longer
  // possible (the kernel stops) answers "Shutdown in progress".
  std::function<KernelOpResult<std::string>(const base::Uuid& agent, const std::string& message,
                                            std::stop_token stop)>
      run_agent_turn;
  // The id of the workflow of that exact name, and a whole run of a workflow: its output, or
  // the error's display text.
  std::function<std::optional<base::Uuid>(std::string_view name)> workflow_named;
  std::function<std::expected<std::string, KernelError>(
      const base::Uuid& workflow, const std::string& input, std::stop_token stop)>
      run_workflow;
  // The credential resolver's value of a name (vault, secrets file, environment), for the
  // credentials a scheduled program may use; and the API's listen address.
  std::function<std::optional<std::string>(std::string_view name)> resolve_credential;
  std::string api_listen;
  // Appends an assistant message to the registered agent's current session (a new one when
  // none is stored), between its turns; a failure is logged, never reported.
  std::function<void(const base::Uuid& agent, std::string text)> append_session_message;
};

// After the agents are restored: jobs of agents that no longer exist move to the agent named
// "assistant" (else the first agent), then same-name and same-program duplicates go. Nothing
// changes when no agent exists. Does not write the job file.
struct CronReconciliation {
  std::size_t reassigned = 0;
  std::size_t deduped_names = 0;
  std::size_t deduped_vesk = 0;
  bool changed() const { return reassigned + deduped_names + deduped_vesk > 0; }
};

class CronService {
 public:
  CronService(CronHost host, std::filesystem::path persist_path, std::uint64_t max_jobs);
  CronService(const CronService&) = delete;
  CronService& operator=(const CronService&) = delete;

  // The job store; only its `..._and_save` operations write the job file (see
  // cron_scheduler.hpp).
  CronScheduler& jobs() { return jobs_; }
  const CronScheduler& jobs() const { return jobs_; }

  // Unix milliseconds of the last tick; 0 before the first. Written by the tick only.
  std::uint64_t last_tick() const { return last_tick_.load(); }
  void record_tick(std::int64_t unix_ms);
  // Webhook deliveries pass the URL gate; tests that answer on 127.0.0.1 admit loopback.
  bool webhooks_reach_loopback() const { return webhooks_loopback_.load(); }
  void set_webhooks_reach_loopback(bool allowed) { webhooks_loopback_.store(allowed); }

  // Runs the job's action once and keeps the books of the outcome: the job store, the audit
  // trail, the cron events and the delivery. The output text, or the failure text. `stop` ends
  // waits early (the kernel's shutdown), as a time limit would.
  std::expected<std::string, CronError> execute_cron_job(const CronJob& job,
                                                         std::stop_token stop = {});
  // Sends a run's output where the job's delivery says; an empty output sends nothing.
  std::expected<void, CronError> deliver_cron_output(const base::Uuid& agent,
                                                     const types::CronDelivery& delivery,
                                                     const std::string& output) const;

  // The kernel handle's cron operations, for the calling agent. `create_for_agent` answers
  // {"job_id":..,"status":"created"}; every failure is one line of text.
  std::expected<std::string, CronError> create_for_agent(const std::string& agent,
                                                         const nlohmann::json& description);
  std::expected<std::vector<nlohmann::json>, CronError> list_for_agent(
      const std::string& agent) const;
  std::expected<void, CronError> cancel(const std::string& job_id);
  // Removes the agent's jobs and writes the job file; its error text.
  std::expected<void, CronError> remove_agent_jobs(const base::Uuid& agent);

  CronReconciliation reconcile();
  // Boot's parts: reads the job file into the store before the agents are restored (a file that
  // does not read leaves it empty); after they are, reconciles the jobs with them, true when that
  // changed anything (the boot writes the file once for all its changes).
  void load_persisted();
  bool reconcile_persisted();

  // The body of the tick: every 15 seconds (the first at once, missed ticks skipped) the due
  // jobs run one after another; the job file is written every 20 ticks, before a job that runs
  // once runs, and once more at shutdown.
  void run_cron_tick(std::stop_token stop);

 private:
  CronHost host_;
  CronScheduler jobs_;
  std::atomic<std::uint64_t> last_tick_{0};
  std::atomic<bool> webhooks_loopback_{false};
};

}  // namespace velmiros::kernel
