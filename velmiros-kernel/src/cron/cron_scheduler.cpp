// The cron job store: the job map, the job file, the run bookkeeping and the batch operations.
#include "velmiros/kernel/cron/cron_scheduler.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/cron/next_run.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::cron");
  return instance;
}

// Counts failures in a row. A success, an update, switching the job on or a move to another agent
// sets the count back to 0, so it takes five unbroken failures to switch a job off.
constexpr std::uint32_t kAutoDisableAfter = 5;
constexpr std::size_t kStoredErrorBytes = 256;
// What a one-shot job whose run a restart cut short is recorded with.
constexpr std::string_view kInterrupted = "interrupted by a restart during its run";

std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(text.substr(0, text::floor_char_boundary(text, bytes)));
}

base::TimePoint now() {
  return std::chrono::system_clock::now();
}

// The last status is stored text, read back from the jobs file after a restart, where nothing
// but its words says that the run failed for want of its agent: the search is all there is.
bool status_says_missing_agent(const std::optional<std::string>& status) {
  return status && (status->find("not found") != std::string::npos ||
                    status->find("No such agent") != std::string::npos);
}

std::string too(std::string_view what, std::size_t value, std::string_view bound,
                std::size_t limit) {
  return std::string(what) + " (" + std::to_string(value) + ", " + std::string(bound) + " " +
         std::to_string(limit) + ")";
}

std::optional<std::string> check_timeout(const std::optional<std::uint64_t>& secs,
                                         std::uint64_t max, bool short_max_text) {
  // An absent value passes, which leaves the choice of a limit to the run. Both ends are included:
  // with a maximum of 600, the values 10 and 600 pass, while 9 and 601 are refused.
  if (!secs) return std::nullopt;
  if (*secs < 10) return too("timeout_secs too small", *secs, "min", 10);
  if (*secs > max) {
    if (short_max_text) {
      return "timeout_secs too large (" + std::to_string(*secs) + ", max " + std::to_string(max) +
             ")";
    }
    return too("timeout_secs too large", *secs, "max", max);
  }
  return std::nullopt;
}

std::optional<std::string> check_length(std::string_view text, std::size_t max,
                                        std::string_view what) {
  // The size is counted in bytes: 3,000 two-byte letters are 6,000 bytes and exceed the limit of
  // 4,096 for an event text.
  if (text.size() > max) {
    return std::string(what) + " too long (" + std::to_string(text.size()) + " chars, max " +
           std::to_string(max) + ")";
  }
  return std::nullopt;
}

bool name_characters_allowed(std::string_view name) {
  // The parts between characters that are not letters, digits, '-' or '_'; every character
  // between two parts must be a plain space.
  const auto parts = text::split_at_non_word(name);
  // The parts must be views into `name`, since the position of each separator is worked out from
  // their addresses. In `daily report` the first part starts at 0 and is 5 long, so name[5], a
  // space, is tested; in `a.b` name[1] is a dot and the name is refused. Writing the bound as i +
  // 1 keeps an empty list from wrapping around below zero.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::size_t at =
        static_cast<std::size_t>(parts[i].data() - name.data()) + parts[i].size();
    if (name[at] != ' ') return false;
  }
  return true;
}

std::optional<std::string> validate_schedule(const types::CronSchedule& schedule,
                                             base::TimePoint now) {
  if (const auto* at = std::get_if<types::CronSchedule::At>(&schedule.value)) {
    // An instant equal to `now` is refused as well. The upper bound is inclusive: exactly
    // 31,536,000 seconds ahead passes.
    if (at->at <= now) return "scheduled time must be in the future";
    if (at->at - now > std::chrono::seconds(31'536'000)) {
      return "scheduled time too far in the future (max 31536000s / ~1 year)";
    }
    return std::nullopt;
  }
  if (const auto* every = std::get_if<types::CronSchedule::Every>(&schedule.value)) {
    if (every->every_secs < 60) return too("every_secs too small", every->every_secs, "min", 60);
    if (every->every_secs > 86'400) {
      return too("every_secs too large", every->every_secs, "max", 86'400);
    }
    return std::nullopt;
  }
  const auto& cron = std::get<types::CronSchedule::Cron>(schedule.value);
  const std::string_view trimmed = text::trim_white_space(cron.expr);
  if (trimmed.empty()) return "cron expression must not be empty";
  const auto fields = text::split_white_space(trimmed);
  if (fields.size() != 5) {
    return "cron expression must have exactly 5 fields (got " + std::to_string(fields.size()) +
           "): \"" + std::string(trimmed) + "\"";
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) return "cron field " + std::to_string(i) + " is empty";
    for (char c : fields[i]) {
      const bool ok =
          (c >= '0' && c <= '9') || c == '*' || c == ',' || c == '-' || c == '/' || c == '?';
      if (!ok) {
        return "cron field " + std::to_string(i) + " contains invalid characters: \"" +
               std::string(fields[i]) + "\"";
      }
    }
  }
  // An expression the scheduler cannot read would never fire at its times: its job would run
  // an hour after every try instead.
  if (auto parsed = parse_schedule_expression(trimmed); !parsed) {
    return "cron expression cannot be used: " + parsed.error().text();
  }
  return std::nullopt;
}

std::optional<std::string> validate_action(const types::CronAction& action) {
  using A = types::CronAction;
  if (const auto* a = std::get_if<A::SystemEvent>(&action.value)) {
    if (a->text.empty()) return "system event text must not be empty";
    return check_length(a->text, 4096, "system event text");
  }
  if (const auto* a = std::get_if<A::AgentTurn>(&action.value)) {
    if (a->message.empty()) return "agent turn message must not be empty";
    if (auto e = check_length(a->message, 16384, "agent turn message")) return e;
    return check_timeout(a->timeout_secs, 600, false);
  }
  if (const auto* a = std::get_if<A::WorkflowRun>(&action.value)) {
    if (a->workflow_id.empty()) return "workflow_id must not be empty";
    if (a->input) {
      if (auto e = check_length(*a->input, 16384, "workflow input")) return e;
    }
    return check_timeout(a->timeout_secs, 3600, true);
  }
  if (const auto* a = std::get_if<A::VeskRun>(&action.value)) {
    if (a->program_path.empty()) return "vesk program_path must not be empty";
    if (a->program_path.size() > 4096) return "vesk program_path too long";
    if (auto e = check_timeout(a->timeout_secs, 3600, true)) return e;
    if (a->frame) {
      if (!a->frame->is_object()) return "vesk frame must be a JSON object when set";
      // The size is measured on the compact form, so white space in the text the frame came from
      // does not count. The replacing handler keeps invalid UTF-8 from throwing out of the
      // validation.
      const std::string compact =
          a->frame->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (compact.size() > 262'144) {
        return "vesk frame JSON too large (" + std::to_string(compact.size()) +
               " bytes, max 262144)";
      }
    }
    return std::nullopt;
  }
  if (const auto* a = std::get_if<A::WorkspaceAction>(&action.value)) {
    if (text::trim_white_space(a->action_name).empty()) {
      return "workspace action_name must not be empty";
    }
    if (a->action_name.size() > 128) return "workspace action_name too long (max 128 chars)";
    if (a->mode) {
      std::string mode(text::trim_white_space(*a->mode));
      for (char& c : mode) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (mode != "oneshot" && mode != "daemon") {
        return "workspace action mode must be oneshot or daemon";
      }
    }
    return check_timeout(a->timeout_secs, 3600, true);
  }
  // An action kind added later without a branch of its own would also end up here and pass
  // unchecked.
  return std::nullopt;  // learning_aggregate
}

std::optional<std::string> validate_delivery(const types::CronDelivery& delivery) {
  if (const auto* c = std::get_if<types::CronDelivery::Channel>(&delivery.value)) {
    if (c->channel.empty()) return "delivery channel must not be empty";
    if (c->to.empty()) return "delivery recipient must not be empty";
  }
  if (const auto* w = std::get_if<types::CronDelivery::Webhook>(&delivery.value)) {
    if (!w->url.starts_with("http://") && !w->url.starts_with("https://")) {
      return "webhook URL must start with http:// or https://";
    }
    return check_length(w->url, 2048, "webhook URL");
  }
  return std::nullopt;
}

std::string id_text(const base::Uuid& id) {
  return base::to_string(id);
}

KernelError not_found(const base::Uuid& id) {
  return KernelError::internal("Cron job " + id_text(id) + " not found");
}

// The fields on which two program jobs of one agent count as the same job.
std::string vesk_duplicate_key(const CronJob& job) {
  // Throws std::bad_variant_access for any other action, so dedupe_vesk_cron_jobs filters by kind
  // first. Name, delivery and the enabled flag are not part of the key: two jobs that differ only
  // in these count as duplicates.
  const auto& run = std::get<types::CronAction::VeskRun>(job.action.value);
  nlohmann::json key = nlohmann::json::array();
  key.push_back(types::write_cron_schedule(job.schedule).dump());
  // An absent text is written as {"absent":true}, which no string can equal, so a job without a
  // cwd and one whose cwd is empty stay apart. The frame uses a one-element array for the same
  // purpose: no frame is null, a present one is [frame].
  const auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nlohmann::json::object({{"absent", true}}));
  };
  key.push_back(run.program_path);
  key.push_back(optional_text(run.cwd));
  key.push_back(optional_text(run.vesk_binary));
  key.push_back(run.timeout_secs ? nlohmann::json(*run.timeout_secs)
                                 : nlohmann::json(nlohmann::json::object({{"absent", true}})));
  key.push_back(run.json_output);
  key.push_back(run.frame ? nlohmann::json::array({*run.frame}) : nlohmann::json());
  return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps the smallest id of each group of two or more and removes the others.
std::size_t remove_all_but_smallest(std::map<std::string, std::vector<base::Uuid>>& groups,
                                    base::ConcurrentMap<base::Uuid, JobMeta>& jobs) {
  std::size_t removed = 0;
  for (auto& [key, ids] : groups) {
    if (ids.size() < 2) continue;
    // Sorting makes the survivor independent of the order in which the map was walked. Of the ids
    // c, a and b, a stays while b and c are removed. A job that is already gone when its turn
    // comes is not counted.
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 1; i < ids.size(); ++i) {
      if (jobs.remove(ids[i])) ++removed;
    }
  }
  return removed;
}

// The next due time of a job whose run for the due time `at` was taken: a one-time schedule has
// none once its instant has come.
std::optional<base::TimePoint> next_due_after(const types::CronSchedule& schedule,
                                              base::TimePoint at) {
  if (const auto* once = std::get_if<types::CronSchedule::At>(&schedule.value);
      once && once->at <= at) {
    return std::nullopt;
  }
  return compute_next_run(schedule, at);
}

// A one-time job that already ran for its time (a job file can hold one still switched on).
bool ran_for_its_time(const CronJob& job) {
  const auto* once = std::get_if<types::CronSchedule::At>(&job.schedule.value);
  // A time of 09:00 with a last run at 09:00:03 counts as done. A manual run at 08:00 does not, so
  // the job still fires at 09:00.
  return once && job.last_run && *job.last_run >= once->at;
}

// Takes the run of a due job and moves its next run past `at`. A one-shot job has none while it
// runs (its outcome decides what follows); any other job with no later time is switched off, so
// that it never runs twice for one due time. The caller writes the file before the run, for
// every job: a restart then loses at most the run that was going on, never repeats it.
void take_run(JobMeta& meta, base::TimePoint at) {
  // The enabled flag stays on here, and that pair, enabled without a next run, is what
  // load_cron_jobs takes as the mark of an interrupted one-shot run. Switching the job off at this
  // point would hide the interruption.
  if (meta.one_shot) {
    meta.job.next_run.reset();
    return;
  }
  if (auto next = next_due_after(meta.job.schedule, at)) {
    meta.job.next_run = *next;
    return;
  }
  meta.job.next_run.reset();
  meta.job.enabled = false;
}

}  // namespace

// Returns the text of the first rule broken, or nothing for a valid job. `existing` must leave out
// the job being checked, because the limit assumes that it is about to be added; add_cron_job and
// update_cron_job both count that way. `now` is passed in so that callers can judge the schedule
// and compute the next run from the same instant.
std::optional<std::string> validate_cron_job(const CronJob& job, std::size_t existing,
                                             base::TimePoint now) {
  if (existing >= kMaxJobsPerAgent) {
    return "agent already has " + std::to_string(existing) + " jobs (max " +
           std::to_string(kMaxJobsPerAgent) + ")";
  }
  if (job.name.empty()) return "name must not be empty";
  if (job.name.size() > 128) {
    return "name too long (" + std::to_string(job.name.size()) + " chars, max 128)";
  }
  if (!name_characters_allowed(job.name)) {
    return "name may only contain alphanumeric characters, spaces, hyphens, and underscores";
  }
  if (auto e = validate_schedule(job.schedule, now)) return e;
  if (auto e = validate_action(job.action)) return e;
  return validate_delivery(job.delivery);
}

// Only stores the path and the limit. The map stays empty until load_cron_jobs is called, and
// saving before that would replace the file with an empty list.
CronScheduler::CronScheduler(std::filesystem::path persist_path, std::uint64_t max_jobs)
    : path_(std::move(persist_path)), max_jobs_(max_jobs) {}

std::expected<std::size_t, KernelError> CronScheduler::load_cron_jobs() {
  std::error_code ec;
  // A file that does not exist yet is a normal start with zero jobs, not an error.
  if (!std::filesystem::exists(path_, ec) || ec) return 0;
  auto text = base::read_bounded_file(path_, {base::kMaxHomeFileBytes, std::nullopt});
  if (!text) {
    const base::FileReadError& failed = text.error();
    return std::unexpected(KernelError::internal(
        "Failed to read cron jobs: " + (failed.kind == base::FileReadErrorKind::open_failed ||
                                                failed.kind == base::FileReadErrorKind::read_failed
                                            ? failed.code.message()
                                            : failed.text())));
  }
  // The whole file is parsed before the first entry is stored, so a parse error leaves the map as
  // it was. validate_cron_job is not called on loaded jobs: a one-time job whose instant has
  // passed is legitimate in the file but would be refused as a new job.
  auto entries = read_job_file(*text);
  if (!entries) {
    return std::unexpected(
        KernelError::internal("Failed to parse cron jobs: " + entries.error().text()));
  }
  for (auto& entry : *entries) {
    // A one-shot job is taken with its next run cleared and loses it only for the length of
    // its run; still enabled without a next run here means a restart came in the middle.
    if (entry.one_shot && entry.job.enabled && !entry.job.next_run) {
      // Switched off instead of tried again, because nothing stored tells how far the run got. The
      // change is made in memory and reaches the file with the next save.
      entry.job.enabled = false;
      entry.last_status = "error: " + std::string(kInterrupted);
      entry.consecutive_errors += 1;
      logger().warn("One-shot cron job was interrupted by a restart; switched off",
                    {{"job_id", id_text(entry.job.id)}});
    }
    const base::Uuid id = entry.job.id;
    jobs_.insert_or_assign(id, std::move(entry));
  }
  logger().info("Loaded cron jobs from disk", {{"count", entries->size()}});
  return entries->size();
}

std::expected<void, KernelError> CronScheduler::persist_cron_jobs() const {
  // Held from the snapshot to the rename. Writers share one temporary file, and a snapshot taken
  // outside the lock could be renamed into place after a newer one and undo it.
  std::lock_guard lock(persist_mutex_);
  std::vector<JobMeta> entries;
  for (auto& [id, meta] : jobs_.snapshot()) entries.push_back(std::move(meta));
  const std::string text = write_job_file(entries);
  std::filesystem::path temp = path_;
  // `cron/jobs.json` becomes `cron/jobs.json.tmp`. The temporary file lies in the same directory
  // as the job file, which is not touched until the rename puts the complete new text in its
  // place.
  temp.replace_extension("json.tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The flush comes before the test so that an error in writing buffered bytes is seen here. A
    // file that could not be opened ends in the same branch. The enclosing braces close the stream
    // before the rename.
    out.flush();
    if (!out) {
      return std::unexpected(
          KernelError::internal("Failed to write cron jobs temp file: " +
                                std::error_code(errno, std::generic_category()).message()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path_, ec);
  if (ec) {
    return std::unexpected(
        KernelError::internal("Failed to rename cron jobs file: " + ec.message()));
  }
  logger().debug("Persisted cron jobs", {{"count", entries.size()}});
  return {};
}

std::expected<base::Uuid, KernelError> CronScheduler::add_cron_job(CronJob job, bool one_shot) {
  const std::uint64_t limit = max_jobs_.load();
  if (jobs_.size() >= limit) {
    return std::unexpected(
        KernelError::internal("Global cron job limit reached (" + std::to_string(limit) + ")"));
  }
  std::size_t existing = 0;
  jobs_.for_each([&](const base::Uuid&, const JobMeta& meta) {
    if (meta.job.agent_id == job.agent_id) ++existing;
  });
  const auto at = now();
  if (auto rejected = validate_cron_job(job, existing, at)) {
    return std::unexpected(KernelError::of(KernelErrorKind::InvalidInput, *rejected));
  }
  job.next_run = compute_next_run(job.schedule, at);
  // The id is copied out before `job` is moved into the map. It comes from the caller, and if it
  // is already stored, the new job replaces the old one together with its status and error count.
  const base::Uuid id = job.id;
  jobs_.insert_or_assign(id, JobMeta{std::move(job), one_shot, std::nullopt, 0});
  return id;
}

std::expected<void, KernelError> CronScheduler::update_cron_job(const base::Uuid& id, CronJob job) {
  auto stored = jobs_.get(id);
  if (!stored) return std::unexpected(not_found(id));
  // Identity and history come from the stored job, whatever the caller put in these fields. The
  // kept last_run does not stop a one-time job that is moved to a later time, because
  // ran_for_its_time compares it with the new instant.
  job.id = id;
  job.created_at = stored->job.created_at;
  job.last_run = stored->job.last_run;
  std::size_t existing = 0;
  jobs_.for_each([&](const base::Uuid& key, const JobMeta& meta) {
    // The job itself is left out, so an agent at its limit can still have a job edited.
    if (key != id && meta.job.agent_id == job.agent_id) ++existing;
  });
  const auto at = now();
  if (auto rejected = validate_cron_job(job, existing, at)) {
    return std::unexpected(KernelError::of(KernelErrorKind::InvalidInput, *rejected));
  }
  job.next_run = compute_next_run(job.schedule, at);
  // The job may have been removed since it was read at the top, hence the second not-found test.
  // Only the job and its error count change; one_shot and last_status stay.
  const bool found = jobs_.update(id, [&](JobMeta& meta) {
    meta.job = std::move(job);
    meta.consecutive_errors = 0;
  });
  if (!found) return std::unexpected(not_found(id));
  return {};
}

std::expected<void, KernelError> CronScheduler::set_cron_job_enabled(const base::Uuid& id,
                                                                     bool enabled) {
  const bool found = jobs_.update(id, [&](JobMeta& meta) {
    meta.job.enabled = enabled;
    if (enabled) {
      // Without the reset, a job switched off after five failures would be switched off again by
      // its next one, as the count would go from 5 to 6. The next run is computed from now, so
      // that a due time that passed while the job was off is not left in place.
      meta.consecutive_errors = 0;
      meta.job.next_run = compute_next_run(meta.job.schedule, now());
    }
  });
  if (!found) return std::unexpected(not_found(id));
  return {};
}

std::expected<CronJob, ManualRunRefusal> CronScheduler::cron_job_for_manual_run(
    const base::Uuid& id) {
  // Stays empty when update finds no job and so does not call the function, which is how NotFound
  // is told from Disabled.
  std::optional<std::expected<CronJob, ManualRunRefusal>> result;
  bool persist_first = false;
  jobs_.update(id, [&](JobMeta& meta) {
    if (!meta.job.enabled) {
      result = std::unexpected(ManualRunRefusal::Disabled);
      return;
    }
    const auto at = now();
    // The tick must not take the same due time again while this run goes on.
    if (meta.job.next_run && *meta.job.next_run <= at) {
      take_run(meta, at);
      persist_first = true;
    }
    // Copied after take_run, so the copy shows the moved due time. A job that is not yet due keeps
    // its next run, and the manual run comes on top of the scheduled one.
    result = meta.job;
  });
  if (!result) return std::unexpected(ManualRunRefusal::NotFound);
  // The job is written as taken before it runs, as the tick writes it, so that a restart in the
  // middle does not fire the same due time a second time.
  if (persist_first) {
    // Done after update has returned, because saving takes a snapshot of the whole map. A failed
    // save is logged and the run goes ahead.
    if (auto saved = persist_cron_jobs(); !saved) {
      logger().warn("Cron persist failed: " + saved.error().text());
    }
  }
  return *result;
}

std::optional<JobMeta> CronScheduler::get_cron_job_meta(const base::Uuid& id) const {
  return jobs_.get(id);
}

std::optional<base::Uuid> CronScheduler::find_cron_job_by_name(std::string_view name) const {
  std::optional<base::Uuid> found;
  jobs_.for_each([&](const base::Uuid& id, const JobMeta& meta) {
    if (!found && meta.job.name == name) found = id;
  });
  return found;
}

std::expected<CronJob, KernelError> CronScheduler::remove_job(const base::Uuid& id) {
  auto removed = jobs_.remove(id);
  if (!removed) return std::unexpected(not_found(id));
  return std::move(removed->job);
}

// Turns the result round: nothing means saved. The methods that change and save return this next
// to their value, so a failed save does not undo the change in memory, and the caller learns of
// both.
std::optional<KernelError> CronScheduler::save() const {
  auto saved = persist_cron_jobs();
  if (saved) return std::nullopt;
  return std::move(saved.error());
}

std::expected<SavedChange<base::Uuid>, KernelError> CronScheduler::add_and_save(CronJob job,
                                                                                bool one_shot) {
  auto id = add_cron_job(std::move(job), one_shot);
  if (!id) return std::unexpected(std::move(id.error()));
  return SavedChange<base::Uuid>{*id, save()};
}

std::expected<SavedChange<>, KernelError> CronScheduler::update_and_save(const base::Uuid& id,
                                                                         CronJob job) {
  if (auto updated = update_cron_job(id, std::move(job)); !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return SavedChange<>{{}, save()};
}

std::expected<SavedChange<>, KernelError> CronScheduler::set_enabled_and_save(const base::Uuid& id,
                                                                              bool enabled) {
  if (auto set = set_cron_job_enabled(id, enabled); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return SavedChange<>{{}, save()};
}

std::expected<SavedChange<CronJob>, KernelError> CronScheduler::remove_and_save(
    const base::Uuid& id) {
  auto removed = remove_job(id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return SavedChange<CronJob>{std::move(*removed), save()};
}

SavedChange<std::size_t> CronScheduler::reassign_and_save(const base::Uuid& old_agent,
                                                          const base::Uuid& new_agent) {
  const std::size_t moved = reassign_cron_jobs(old_agent, new_agent);
  if (moved == 0) return {0, std::nullopt};
  return {moved, save()};
}

void CronScheduler::record_cron_success(const base::Uuid& id) {
  bool one_shot = false;
  jobs_.update(id, [&](JobMeta& meta) {
    meta.job.last_run = now();
    meta.last_status = "ok";
    meta.consecutive_errors = 0;
    one_shot = meta.one_shot;
  });
  // Erasing waits until update has finished with the entry. Other jobs need no new due time on
  // success, since take_run moved it before the run. If the job was removed during its run, update
  // does not call the function, one_shot stays false and nothing happens.
  if (one_shot) jobs_.remove(id);
}

void CronScheduler::record_cron_failure(const base::Uuid& id, std::string_view error) {
  jobs_.update(id, [&](JobMeta& meta) {
    meta.job.last_run = now();
    // The limit covers the error alone: with the 7-byte prefix the status is at most 263 bytes.
    meta.last_status = "error: " + cut(error, kStoredErrorBytes);
    meta.consecutive_errors += 1;
    if (meta.consecutive_errors >= kAutoDisableAfter) {
      logger().warn("Auto-disabling cron job after repeated failures",
                    {{"job_id", id_text(id)}, {"errors", meta.consecutive_errors}});
      meta.job.enabled = false;
      return;
    }
    const auto at = now();
    // A job taken at 10:00 with its next run at 11:00 that fails at 10:05 keeps 11:00. Two cases
    // need a new time: a run that lasted past the next due time, which is skipped rather than
    // caught up, and a one-shot job, whose next run take_run cleared. The one-shot job is thus
    // tried again if its schedule repeats.
    if (!meta.job.next_run || *meta.job.next_run <= at) {
      if (auto next = next_due_after(meta.job.schedule, at)) {
        meta.job.next_run = *next;
      } else {
        // A one-time job failed at its time: it stays, switched off, with its error.
        meta.job.next_run.reset();
        meta.job.enabled = false;
      }
    }
  });
}

std::size_t CronScheduler::remove_agent_cron_jobs(const base::Uuid& agent) {
  std::vector<base::Uuid> ids;
  jobs_.for_each([&](const base::Uuid& id, const JobMeta& meta) {
    if (meta.job.agent_id == agent) ids.push_back(id);
  });
  for (const auto& id : ids) jobs_.remove(id);
  if (!ids.empty()) {
    logger().info("Removed cron jobs for deleted agent",
                  {{"agent", id_text(agent)}, {"count", ids.size()}});
  }
  return ids.size();
}

std::size_t CronScheduler::reassign_cron_jobs(const base::Uuid& old_agent,
                                              const base::Uuid& new_agent) {
  std::size_t count = 0;
  for (const auto& id : jobs_.keys()) {
    jobs_.update(id, [&](JobMeta& meta) {
      if (meta.job.agent_id != old_agent) return;
      meta.job.agent_id = new_agent;
      meta.consecutive_errors = 0;
      // Only a job whose last error speaks of something not found is switched on again, as the new
      // agent may remove that cause. A job switched off by hand after a good run has the status
      // `ok` and stays off.
      if (!meta.job.enabled && status_says_missing_agent(meta.last_status)) {
        meta.job.enabled = true;
        meta.job.next_run = compute_next_run(meta.job.schedule, now());
      }
      ++count;
    });
  }
  if (count != 0) {
    logger().info(
        "Reassigned cron jobs to new agent",
        {{"old_agent", id_text(old_agent)}, {"new_agent", id_text(new_agent)}, {"count", count}});
  }
  return count;
}

std::size_t CronScheduler::reassign_orphan_cron_jobs(const std::unordered_set<base::Uuid>& agents,
                                                     const base::Uuid& fallback) {
  // With an empty set every job would look orphaned, and with an unknown fallback jobs would move
  // from one missing agent to another.
  if (agents.empty() || !agents.contains(fallback)) return 0;
  std::size_t count = 0;
  for (const auto& id : jobs_.keys()) {
    jobs_.update(id, [&](JobMeta& meta) {
      if (agents.contains(meta.job.agent_id)) return;
      meta.job.agent_id = fallback;
      meta.consecutive_errors = 0;
      // Unlike reassign_cron_jobs, this recomputes the time for each moved job, so that a due time
      // missed without an agent is not left in place. A job that stays switched off gets a time
      // too, but due_jobs skips it.
      meta.job.next_run = compute_next_run(meta.job.schedule, now());
      if (!meta.job.enabled && status_says_missing_agent(meta.last_status)) {
        meta.job.enabled = true;
      }
      ++count;
    });
  }
  if (count != 0) {
    logger().info("Reassigned cron jobs from missing agents to default target",
                  {{"count", count}, {"fallback", id_text(fallback)}});
  }
  return count;
}

std::size_t CronScheduler::dedupe_cron_jobs() {
  // Grouped by name alone: jobs of different agents with the same name fall into one group, and
  // one of them is kept.
  std::map<std::string, std::vector<base::Uuid>> groups;
  jobs_.for_each(
      [&](const base::Uuid& id, const JobMeta& meta) { groups[meta.job.name].push_back(id); });
  const std::size_t removed = remove_all_but_smallest(groups, jobs_);
  if (removed != 0)
    logger().info("Removed duplicate cron jobs (same name)", {{"removed", removed}});
  return removed;
}

std::size_t CronScheduler::dedupe_vesk_cron_jobs() {
  std::map<std::string, std::vector<base::Uuid>> groups;
  jobs_.for_each([&](const base::Uuid& id, const JobMeta& meta) {
    if (!std::holds_alternative<types::CronAction::VeskRun>(meta.job.action.value)) return;
    // The agent's id in front keeps equal programs of different agents in separate groups.
    groups[id_text(meta.job.agent_id) + "\n" + vesk_duplicate_key(meta.job)].push_back(id);
  });
  const std::size_t removed = remove_all_but_smallest(groups, jobs_);
  if (removed != 0) {
    logger().info("Removed duplicate VeskRun cron jobs (same agent, schedule, program)",
                  {{"removed", removed}});
  }
  return removed;
}

std::size_t CronScheduler::remove_discontinued_curated_cron(const std::set<std::string>& keep) {
  const auto ids = discontinued_curated_job_ids(jobs_.snapshot(), keep);
  for (const auto& id : ids) jobs_.remove(id);
  if (!ids.empty()) {
    logger().info("Removed discontinued bundled curated VESK cron job(s)", {{"n", ids.size()}});
  }
  return ids.size();
}

// Hands out copies of the jobs whose time has come and takes each run in the same update, so a
// second call does not return the same due time again. `persist_first` may be null. It is only
// ever set to true, so the caller must start it at false and, when it comes back true, write the
// file before running anything.
std::vector<CronJob> CronScheduler::due_jobs(bool* persist_first) {
  const auto at = now();
  std::vector<CronJob> due;
  for (const auto& id : jobs_.keys()) {
    jobs_.update(id, [&](JobMeta& meta) {
      if (!meta.job.enabled || !meta.job.next_run || *meta.job.next_run > at) return;
      // Such a job is switched off without being returned, and persist_first is not raised for it,
      // as no run depends on the file.
      if (ran_for_its_time(meta.job)) {
        meta.job.next_run.reset();
        meta.job.enabled = false;
        return;
      }
      // Copied before take_run, so the copy still shows the due time being served.
      due.push_back(meta.job);
      take_run(meta, at);
      if (persist_first) *persist_first = true;
    });
  }
  return due;
}

std::vector<JobMeta> CronScheduler::list_jobs() const {
  std::vector<JobMeta> out;
  for (auto& [id, meta] : jobs_.snapshot()) out.push_back(std::move(meta));
  return out;
}

std::vector<CronJob> CronScheduler::jobs_of(const base::Uuid& agent) const {
  std::vector<CronJob> out;
  jobs_.for_each([&](const base::Uuid&, const JobMeta& meta) {
    if (meta.job.agent_id == agent) out.push_back(meta.job);
  });
  return out;
}

}  // namespace velmiros::kernel
