// The cron service's books: its construction, the kernel handle's cron operations, the
// reconciliation of the stored jobs with the agents at boot, and the tick.
#include "velmiros/kernel/cron/cron_service.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

constexpr auto kTickPeriod = std::chrono::seconds(15);
constexpr std::uint32_t kPersistEveryTicks = 20;

}  // namespace

CronService::CronService(CronHost host, std::filesystem::path persist_path, std::uint64_t max_jobs)
    : host_(std::move(host)), jobs_(std::move(persist_path), max_jobs) {}

void CronService::record_tick(std::int64_t unix_ms) {
  last_tick_.store(static_cast<std::uint64_t>(std::max<std::int64_t>(unix_ms, 0)));
}

std::expected<void, CronError> CronService::remove_agent_jobs(const base::Uuid& agent) {
  jobs_.remove_agent_cron_jobs(agent);
  if (auto saved = jobs_.persist_cron_jobs(); !saved) {
    return std::unexpected(CronError::from_store(saved.error()));
  }
  return {};
}

std::expected<std::string, CronError> CronService::create_for_agent(
    const std::string& agent, const nlohmann::json& description) {
  auto job = cron_job_from_body(description, base::new_uuid_v4(), agent);
  if (!job) return std::unexpected(job.error());
  const auto one_shot = description.find("one_shot");
  const bool once =
      one_shot != description.end() && one_shot->is_boolean() && one_shot->get<bool>();
  auto added = jobs_.add_and_save(std::move(*job), once);
  if (!added) return std::unexpected(CronError::from_store(added.error()));
  // A job that cannot be saved would vanish at the next start: it is taken back and the caller
  // told, rather than reported as created.
  if (const auto& failed = added->save_error) {
    logger().warn("Failed to persist cron jobs: " + failed->text());
    // Takes the unsaved job back; the failure below is returned whatever this answers.
    (void)jobs_.remove_job(added->value);
    return std::unexpected(CronError::of(
        CronErrorKind::Internal, "Internal error: Failed to persist cron jobs: " + failed->text()));
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["job_id"] = base::to_string(added->value);
  reply["status"] = "created";
  return reply.dump();
}

std::expected<std::vector<nlohmann::json>, CronError> CronService::list_for_agent(
    const std::string& agent) const {
  auto owner = base::parse_uuid_any_form(agent);
  if (!owner) {
    return std::unexpected(CronError::of(CronErrorKind::InvalidInput,
                                         "Invalid agent ID: invalid UUID text \"" + agent + "\""));
  }
  std::vector<nlohmann::json> out;
  for (const auto& job : jobs_.jobs_of(*owner)) {
    out.push_back(nlohmann::json::parse(
        write_cron_job(job).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
        nullptr, false));
    if (out.back().is_discarded()) out.back() = nullptr;
  }
  return out;
}

std::expected<void, CronError> CronService::cancel(const std::string& job_id) {
  auto id = base::parse_uuid_any_form(job_id);
  if (!id) {
    return std::unexpected(CronError::of(CronErrorKind::InvalidInput,
                                         "Invalid job ID: invalid UUID text \"" + job_id + "\""));
  }
  auto removed = jobs_.remove_and_save(*id);
  if (!removed) return std::unexpected(CronError::from_store(removed.error()));
  if (const auto& failed = removed->save_error) {
    logger().warn("Failed to persist cron jobs: " + failed->text());
    return std::unexpected(CronError::of(
        CronErrorKind::Internal,
        "Internal error: Cron job " + base::to_string(*id) +
            " was removed, but the job file could not be written: " + failed->text()));
  }
  return {};
}

CronReconciliation CronService::reconcile() {
  const auto agents = host_.agent_names();
  CronReconciliation out;
  if (agents.empty()) return out;
  std::unordered_set<base::Uuid> ids;
  for (const auto& [id, name] : agents) ids.insert(id);
  base::Uuid fallback = agents.front().first;
  for (const auto& [id, name] : agents) {
    if (name == "assistant") {
      fallback = id;
      break;
    }
  }
  out.reassigned = jobs_.reassign_orphan_cron_jobs(ids, fallback);
  out.deduped_names = jobs_.dedupe_cron_jobs();
  out.deduped_vesk = jobs_.dedupe_vesk_cron_jobs();
  return out;
}

void CronService::load_persisted() {
  auto loaded = jobs_.load_cron_jobs();
  if (!loaded) {
    logger().warn("Failed to load cron jobs: " + loaded.error().text());
  } else if (*loaded > 0) {
    logger().info("Loaded " + std::to_string(*loaded) + " cron job(s) from disk");
  }
}

bool CronService::reconcile_persisted() {
  const auto reconciled = reconcile();
  if (reconciled.changed()) {
    logger().info("Reconciled persisted cron jobs", {{"reassigned", reconciled.reassigned},
                                                     {"deduped_names", reconciled.deduped_names},
                                                     {"deduped_vesk", reconciled.deduped_vesk}});
  }
  return reconciled.changed();
}

void CronService::run_cron_tick(std::stop_token stop) {
  auto& supervisor = *host_.supervisor;
  const std::uint64_t seen = supervisor.signal_version();
  const auto start = std::chrono::steady_clock::now();
  // The timer's first, immediate tick is passed over: the first pass comes one period after
  // the start.
  auto deadline = start + kTickPeriod;
  std::uint32_t persist_counter = 0;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline > now) {
      // A shutdown or stop ends the wait early and is checked just below.
      (void)supervisor.wait_for_change(
          seen, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), stop);
    }
    // The next deadline is the next multiple of the period after now: missed ticks are dropped.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    deadline = start + (elapsed / kTickPeriod + 1) * kTickPeriod;
    if (supervisor.is_shutting_down() || stop.stop_requested()) {
      (void)jobs_.persist_cron_jobs();  // a failure at shutdown is not reported
      return;
    }
    record_tick(base::now_unix_millis());
    bool persist_first = false;
    auto due = jobs_.due_jobs(&persist_first);
    if (persist_first) {
      // The file must know the moved next runs before the runs start, so that a restart in the
      // middle or before the next periodic save does not fire the same due time a second time.
      if (auto saved = jobs_.persist_cron_jobs(); !saved) {
        logger().warn("Cron persist failed: " + saved.error().text());
      }
    }
    for (const auto& job : due) {
      const std::string name = job.name;
      logger().debug("Cron: firing scheduled job", {{"job", name}});
      auto outcome = execute_cron_job(job, stop);
      if (outcome) {
        logger().info("Cron job completed successfully", {{"job", name}});
      } else {
        logger().warn("Cron job failed", {{"job", name}, {"error", outcome.error().text()}});
      }
    }
    if (++persist_counter >= kPersistEveryTicks) {
      persist_counter = 0;
      if (auto saved = jobs_.persist_cron_jobs(); !saved) {
        logger().warn("Cron persist failed: " + saved.error().text());
      }
    }
  }
}

}  // namespace velmiros::kernel
