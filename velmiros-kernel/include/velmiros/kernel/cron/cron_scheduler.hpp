// The kernel's cron job store (`CronScheduler`): every job with its bookkeeping in memory, keyed
// by the job's id, mirrored into `cron_jobs.json`. The `..._and_save` operations change a job and
// write the file in one call; the others change memory only, and their callers write the file
// with `persist_cron_jobs`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/kernel/cron/cron_job.hpp"
#include "velmiros/kernel/kernel_error.hpp"

namespace velmiros::kernel {

// The most jobs one agent may hold, and the limits of one job (checked when a job is added or
// replaced, never on jobs read from the file).
inline constexpr std::size_t kMaxJobsPerAgent = 50;

// Nothing when the job may be stored, else the first rule it breaks. `existing`: how many other
// jobs its agent holds.
std::optional<std::string> validate_cron_job(const CronJob& job, std::size_t existing,
                                             base::TimePoint now);

// A change the job table made and then wrote to its file. The change holds in memory whether or
// not the write succeeded; `save_error` says why the file is behind, and the next write that
// succeeds carries the change.
template <typename T = std::monostate>
struct SavedChange {
  T value{};
  std::optional<KernelError> save_error;
};

// Why a job cannot be run on demand.
enum class ManualRunRefusal { NotFound, Disabled };

class CronScheduler {
 public:
  CronScheduler(std::filesystem::path persist_path, std::uint64_t max_jobs);

  const std::filesystem::path& persist_path() const { return path_; }
  std::uint64_t max_jobs() const { return max_jobs_.load(); }
  // A configuration reload replaces the limit; the next add sees it.
  void set_max_jobs(std::uint64_t max_jobs) { max_jobs_.store(max_jobs); }

  // Reads the job file once: the number of entries read (0 when there is no file). A file that
  // does not read loads nothing. One-shot jobs whose run a restart cut short are recorded as
  // failed and switched off, so that they never fire a second time.
  std::expected<std::size_t, KernelError> load_cron_jobs();
  // Writes every job: a temporary file beside the job file, renamed over it. Writes are kept
  // apart, so the file only ever holds a whole snapshot, and the last write holds every change
  // made before it began.
  std::expected<void, KernelError> persist_cron_jobs() const;

  std::expected<base::Uuid, KernelError> add_cron_job(CronJob job, bool one_shot);
  std::expected<void, KernelError> update_cron_job(const base::Uuid& id, CronJob job);
  std::expected<void, KernelError> set_cron_job_enabled(const base::Uuid& id, bool enabled);
  std::expected<CronJob, ManualRunRefusal> cron_job_for_manual_run(const base::Uuid& id);
  std::optional<JobMeta> get_cron_job_meta(const base::Uuid& id) const;
  std::optional<base::Uuid> find_cron_job_by_name(std::string_view name) const;
  std::expected<CronJob, KernelError> remove_job(const base::Uuid& id);

  // The operations above that change one job, each followed by a write of the file. A refused
  // change writes nothing and answers the refusal.
  std::expected<SavedChange<base::Uuid>, KernelError> add_and_save(CronJob job, bool one_shot);
  std::expected<SavedChange<>, KernelError> update_and_save(const base::Uuid& id, CronJob job);
  std::expected<SavedChange<>, KernelError> set_enabled_and_save(const base::Uuid& id,
                                                                 bool enabled);
  std::expected<SavedChange<CronJob>, KernelError> remove_and_save(const base::Uuid& id);
  // Moves the jobs of one agent to another; the file is written only when a job moved.
  SavedChange<std::size_t> reassign_and_save(const base::Uuid& old_agent,
                                             const base::Uuid& new_agent);

  void record_cron_success(const base::Uuid& id);
  void record_cron_failure(const base::Uuid& id, std::string_view error);

  std::size_t remove_agent_cron_jobs(const base::Uuid& agent);
  std::size_t reassign_cron_jobs(const base::Uuid& old_agent, const base::Uuid& new_agent);
  std::size_t reassign_orphan_cron_jobs(const std::unordered_set<base::Uuid>& agents,
                                        const base::Uuid& fallback);
  std::size_t dedupe_cron_jobs();
  std::size_t dedupe_vesk_cron_jobs();
  std::size_t remove_discontinued_curated_cron(const std::set<std::string>& keep);

  // The jobs due now (enabled, with a next run not later than now), as they were before their
  // next run moved: a repeating job's to the schedule's next time, a one-shot job's to none
  // while it runs; a one-time job that is not one-shot is switched off, so that it runs once
  // (and one that already ran for its time is switched off without running).
  // `persist_first` is set when any job was taken: the caller writes the file before running
  // it, so that a restart never runs a job twice for one due time.
  std::vector<CronJob> due_jobs(bool* persist_first = nullptr);

  std::vector<JobMeta> list_jobs() const;
  std::vector<CronJob> jobs_of(const base::Uuid& agent) const;
  std::size_t job_count() const { return jobs_.size(); }

 private:
  std::filesystem::path path_;
  std::atomic<std::uint64_t> max_jobs_;
  base::ConcurrentMap<base::Uuid, JobMeta> jobs_;
  // Nothing when the file was written, else why not.
  std::optional<KernelError> save() const;

  mutable std::mutex persist_mutex_;
};

}  // namespace velmiros::kernel
