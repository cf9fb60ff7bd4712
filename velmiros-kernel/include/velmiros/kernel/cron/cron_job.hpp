// A scheduled job (`CronJob`) with the bookkeeping of its runs (`JobMeta`), and the text of
// `cron_jobs.json`: one JSON array of job entries, written indented by two spaces with every
// member in declaration order and absent values as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/cron_error.hpp"
#include "velmiros/types/events/cron_records.hpp"

namespace velmiros::kernel {

struct CronJob {
  base::Uuid id;
  base::Uuid agent_id;
  std::string name;
  bool enabled = true;
  types::CronSchedule schedule;
  types::CronAction action;
  types::CronDelivery delivery;
  base::TimePoint created_at{};
  std::optional<base::TimePoint> last_run;
  std::optional<base::TimePoint> next_run;
  bool operator==(const CronJob&) const = default;
};

struct JobMeta {
  CronJob job;
  // Removed from the store after its first successful run.
  bool one_shot = false;
  // "ok" after a success, "error: <text>" after a failure; none before the first run.
  std::optional<std::string> last_status;
  std::uint32_t consecutive_errors = 0;
  bool operator==(const JobMeta&) const = default;
};

// The kind names of the actions, as the job file writes them ("agent_turn", ...).
std::string_view cron_action_kind(const types::CronAction& action);

// The job as a JSON value: the ten members in order, the sub-records tagged by `kind`.
nlohmann::ordered_json write_cron_job(const CronJob& job);
// One entry: `job`, `one_shot`, `last_status`, `consecutive_errors`.
nlohmann::ordered_json job_meta_to_json(const JobMeta& meta);

// The whole job file for these entries ("[]" for none), without a final line break.
std::string write_job_file(const std::vector<JobMeta>& entries);
// Reads the whole job file; any fault rejects it. The error is the reader's message with its
// place ("missing field `one_shot` at line 3 column 5").
std::expected<std::vector<JobMeta>, CronError> read_job_file(std::string_view text);

// The ids of the curated language-program jobs (a `vesk_run` action and a name beginning with
// "velmiros-" or "vesk-upstream-") whose names are not in `keep`, in the order given.
std::vector<base::Uuid> discontinued_curated_job_ids(
    const std::vector<std::pair<base::Uuid, JobMeta>>& entries, const std::set<std::string>& keep);

// A job from the JSON a route or tool gives: "name", "schedule", "action", optional
// "delivery" (none unless an object) and "enabled" (true unless a boolean), with `id`, created
// now. The owner is `agent` when given, else the body's "agent_id" ("Missing agent_id" when it
// is not a string). "one_shot" and the members a listed job carries ("id", "created_at",
// "last_run", "next_run") are passed over; any other member is refused. Errors: "Missing 'name'
// field", "Unknown field '...' (...)", "Invalid schedule: ...", "Invalid action: ...", "Invalid
// delivery: ...", "Invalid agent ID: ...".
std::expected<CronJob, CronError> cron_job_from_body(
    const nlohmann::json& body, const base::Uuid& id,
    const std::optional<std::string>& agent = std::nullopt);

}  // namespace velmiros::kernel
