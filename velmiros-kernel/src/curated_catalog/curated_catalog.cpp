// The curated catalog of scheduled programs, its reading into entries, and the synchronisation
// that makes one cron job per entry for the target agent.
#include "velmiros/kernel/curated_catalog/curated_catalog.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/types/learning/learning_frame.hpp"

namespace velmiros::kernel {

VELMIROS_RECORD(CuratedCronEntry, name, relative_path, cron_expr, timeout_secs, enabled,
                json_output, frame)
inline types::RecordRules velmiros_record_rules(const CuratedCronEntry*) {
  return {.required = {"name", "relative_path", "cron_expr"}};
}

// Kept as the catalog route serves it: the descriptions are for the dashboard only.
const std::string_view CURATED_VESK_CRON_JSON = R"json([
  {
    "name": "velmiros-agent-health-monitor",
    "relative_path": "velmiros-programs/agent_health_monitor/agent_health_monitor.vesk",
    "cron_expr": "*/15 * * * *",
    "timeout_secs": 30,
    "enabled": true,
    "json_output": true,
    "description": "Every 15 minutes: polls /api/health and /api/agents. On success: not appended to Chat; failures still surface (see docs/scheduled-vesk.md)."
  },
  {
    "name": "velmiros-daily-budget-digest",
    "relative_path": "velmiros-programs/daily_budget_digest/daily_budget_digest.vesk",
    "cron_expr": "0 8 * * *",
    "timeout_secs": 45,
    "enabled": true,
    "json_output": true,
    "description": "Daily 08:00: fetches /api/budget summary. On success: not appended to Chat; failures still surface (see docs/scheduled-vesk.md)."
  },
  {
    "name": "velmiros-budget-threshold-alert",
    "relative_path": "velmiros-programs/budget_threshold_alert/budget_threshold_alert.vesk",
    "cron_expr": "0 * * * *",
    "timeout_secs": 30,
    "enabled": true,
    "json_output": true,
    "description": "Hourly: compares spend to 80% of budget limit. On success: not appended to Chat; failures still surface (see docs/scheduled-vesk.md)."
  },
  {
    "name": "velmiros-new-version-checker",
    "relative_path": "velmiros-programs/new_version_checker/new_version_checker.vesk",
    "cron_expr": "0 10 * * 6",
    "timeout_secs": 60,
    "enabled": true,
    "json_output": true,
    "description": "Weekly: GitHub + PyPI version check vs local /api/version; JSON appended to the target agent session."
  },
  {
    "name": "velmiros-channel-session-digest",
    "relative_path": "velmiros-programs/channel_session_digest/channel_session_digest.vesk",
    "cron_expr": "0 */6 * * *",
    "timeout_secs": 45,
    "enabled": true,
    "json_output": true,
    "description": "Every 6 hours: digest of daemon status, agent count, channel catalog, and workflows; JSON appended to the target agent session."
  },
  {
    "name": "velmiros-system-health-monitor",
    "relative_path": "velmiros-programs/system_health_monitor/system_health_monitor.vesk",
    "cron_expr": "15 */2 * * *",
    "timeout_secs": 90,
    "enabled": false,
    "json_output": true,
    "description": "Every 2 hours at :15 (opt-in): local health, agents, version + GitHub/PyPI upstream. On success: not appended to Chat; failures still surface (see docs/scheduled-vesk.md)."
  },
  {
    "name": "velmiros-weekly-usage-report",
    "relative_path": "velmiros-programs/weekly_usage_report/weekly_usage_report.vesk",
    "cron_expr": "0 18 * * 0",
    "timeout_secs": 120,
    "enabled": false,
    "json_output": true,
    "description": "Sunday evening: LLM summary of the week's usage (requires LLM adapter); output appended to the target agent session."
  },
  {
    "name": "velmiros-vesk-health-weekly",
    "relative_path": "velmiros-programs/velmiros_health_ping/velmiros_health_ping.vesk",
    "cron_expr": "0 9 * * 7",
    "timeout_secs": 90,
    "enabled": true,
    "json_output": true,
    "description": "Minimal VESK runtime smoke test (core.ADD 1 0). On success: not appended to Chat; failures still surface (see docs/scheduled-vesk.md)."
  },
  {
    "name": "velmiros-learning-frame-echo-quarterly",
    "relative_path": "velmiros-programs/learning-frame-echo/learning_frame_echo.vesk",
    "cron_expr": "0 12 1 */3 *",
    "timeout_secs": 120,
    "enabled": true,
    "json_output": true,
    "frame": {
      "frame_version": "1",
      "op": "skill_mint",
      "run_id": "curated-cron-learning-frame-echo",
      "intent": "Quarterly learning-frame echo smoke",
      "outcome": "ok",
      "episode": "Scheduled validation run for learning frame handling.",
      "tier": "unattended"
    }
  },
  {
    "name": "velmiros-skill-mint-stub-monthly",
    "relative_path": "velmiros-programs/skill-mint-stub/skill_mint_stub.vesk",
    "cron_expr": "0 10 2 * *",
    "timeout_secs": 120,
    "enabled": false,
    "json_output": true,
    "frame": {
      "frame_version": "1",
      "op": "skill_mint",
      "run_id": "curated-cron-skill-mint-stub",
      "intent": "Monthly skill_mint stub template run",
      "outcome": "ok",
      "episode": "Stub graph run; host still owns full SKILL Meta for interactive flows.",
      "tier": "unattended"
    }
  },
  {
    "name": "velmiros-lead-gen-pipeline",
    "relative_path": "velmiros-programs/lead_gen_pipeline/lead_gen_pipeline.vesk",
    "cron_expr": "0 7 * * 1",
    "timeout_secs": 120,
    "enabled": false,
    "json_output": true,
    "description": "Monday 07:00 (opt-in): deterministic lead fetch + heuristic score; optional LLM note when extra.use_llm is yes. Output JSON is appended to the target agent session.",
    "frame": {
      "frame_version": "1",
      "op": "capture",
      "run_id": "curated-velmiros-lead-gen",
      "intent": "Embedded lead-gen showcase (deterministic + optional LLM)",
      "outcome": "ok",
      "episode": "Curated cron: GitHub public user profile + optional llm.COMPLETION when extra.use_llm is yes.",
      "tier": "unattended",
      "extra": { "seed_company": "Acme Robotics", "use_llm": "no" }
    }
  },
  {
    "name": "velmiros-research-pipeline",
    "relative_path": "velmiros-programs/research_pipeline/research_pipeline.vesk",
    "cron_expr": "30 6 * * 2",
    "timeout_secs": 120,
    "enabled": false,
    "json_output": true,
    "description": "Tuesday 06:30 (opt-in): GitHub repo search for extra.research_query + optional LLM brief. Output JSON is appended to the target agent session.",
    "frame": {
      "frame_version": "1",
      "op": "capture",
      "run_id": "curated-velmiros-research",
      "intent": "Embedded research showcase (GitHub search + optional LLM)",
      "outcome": "ok",
      "episode": "Curated cron: GitHub repository search API; extra.research_query must be a URL-safe token without spaces.",
      "tier": "unattended",
      "extra": { "research_query": "velmiros", "use_llm": "no" }
    }
  },
  {
    "name": "vesk-upstream-hello-weekly",
    "relative_path": "examples/compact/hello_compact.vesk",
    "cron_expr": "0 9 * * 7",
    "timeout_secs": 120,
    "enabled": false,
    "json_output": false
  }
]
)json";

namespace {

VeskLibraryError invalid(std::string message) {
  return VeskLibraryError::of(VeskLibraryErrorKind::InvalidInput, std::move(message));
}

// The job store's refusal, its text unchanged.
VeskLibraryError store_refused(const KernelError& error) {
  return VeskLibraryError::of(VeskLibraryErrorKind::Internal, error.text());
}

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::vesk_library");
  return instance;
}

}  // namespace

std::expected<std::vector<CuratedCronEntry>, VeskLibraryError> read_curated_catalog(
    std::string_view text) {
  auto read = types::read_json_text<std::vector<CuratedCronEntry>>(text, types::kTextReading);
  if (!read) return std::unexpected(invalid("curated JSON: " + read.error().json_text()));
  return std::move(*read);
}

std::set<std::string> curated_catalog_names(const std::vector<CuratedCronEntry>& entries) {
  std::set<std::string> names;
  for (const auto& entry : entries) names.insert(entry.name);
  return names;
}

namespace {

// The agent the curated jobs run on: "assistant", else the first agent.
std::expected<AgentEntry, VeskLibraryError> curated_job_agent(const AgentRegistry& registry) {
  auto target = registry.find_agent_entry_by_name("assistant");
  if (target) return std::move(*target);
  const auto listed = registry.summaries();
  for (const auto& summary : *listed) {
    if (auto first = registry.agent_entry_snapshot(summary.id)) return std::move(*first);
  }
  return std::unexpected(VeskLibraryError::of(VeskLibraryErrorKind::Internal,
                                              "no agents; cannot attach curated VESK cron jobs"));
}

// The entry's learning frame, read and checked; none when the entry has none.
std::expected<std::optional<nlohmann::json>, VeskLibraryError> curated_frame(
    const CuratedCronEntry& entry) {
  if (entry.frame.is_null()) return std::nullopt;
  auto read = types::read_learning_frame(entry.frame);
  if (!read) {
    return std::unexpected(
        invalid("curated job " + entry.name + " frame JSON: " + read.error().message));
  }
  if (auto refused = types::validate_learning_frame(*read)) {
    return std::unexpected(
        invalid("curated job " + entry.name + " frame invalid: " + refused->text()));
  }
  return types::learning_frame_to_json(*read);
}

// Adds the job, or updates the job of its name when its agent, schedule or action changed; the
// count it falls under goes up. A job the scheduler refuses is logged and left out: one refused
// job does not keep the others from being registered.
void upsert_curated_job(CronScheduler& cron, CronJob job, CuratedSyncReport& report) {
  const std::string name = job.name;
  if (auto id = cron.find_cron_job_by_name(job.name)) {
    auto stored = cron.get_cron_job_meta(*id);
    if (!stored) return;
    if (stored->job.agent_id == job.agent_id && stored->job.schedule == job.schedule &&
        stored->job.action == job.action) {
      ++report.unchanged;
      return;
    }
    // A user's choice to enable or disable a curated job survives catalog changes.
    job.enabled = stored->job.enabled;
    job.delivery = stored->job.delivery;
    if (auto updated = cron.update_cron_job(*id, std::move(job)); !updated) {
      logger().warn("Failed to update curated VESK cron job",
                    {{"name", name}, {"error", updated.error().text()}});
      return;
    }
    ++report.updated;
    logger().info("Updated curated VESK cron job (catalog or target agent changed)",
                  {{"name", name}});
    return;
  }
  job.id = base::new_uuid_v4();
  job.created_at = std::chrono::system_clock::now();
  if (auto added = cron.add_cron_job(std::move(job), false); !added) {
    logger().warn("Failed to add curated VESK cron job",
                  {{"name", name}, {"error", added.error().text()}});
    return;
  }
  ++report.added;
  logger().info("Registered curated VESK cron job", {{"name", name}});
}

// "1", or "true" in any letter case, untrimmed: the operator's off switch of a built-in job.
bool disabled_by(std::string_view name) {
  const auto value = runtime::process_env()(name);
  return value && (*value == "1" || text::to_ascii_lower(*value) == "true");
}

}  // namespace

std::expected<CuratedSyncReport, VeskLibraryError> sync_curated_vesk_cron(
    const AgentRegistry& agents, const std::filesystem::path& home, CronScheduler& cron) {
  if (disabled_by("VELMIROS_DISABLE_CURATED_VESK_CRON")) {
    logger().debug("Curated VESK cron registration disabled (VELMIROS_DISABLE_CURATED_VESK_CRON)");
    return CuratedSyncReport{};
  }
  auto entries = read_curated_catalog();
  if (!entries) return std::unexpected(entries.error());
  auto target = curated_job_agent(agents);
  if (!target) return std::unexpected(target.error());
  const auto library = home / "vesk-library";
  CuratedSyncReport report;
  for (const auto& entry : *entries) {
    std::string_view relative = entry.relative_path;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    const auto full = library / relative;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec)) {
      logger().debug("Skipping curated VESK cron: file not present yet", {{"path", full.string()}});
      ++report.skipped;
      continue;
    }
    auto frame = curated_frame(entry);
    if (!frame) return std::unexpected(frame.error());
    CronJob job;
    job.agent_id = target->id;
    job.name = entry.name;
    job.enabled = entry.enabled;
    job.schedule.value = types::CronSchedule::Cron{entry.cron_expr, std::nullopt};
    job.action.value =
        types::CronAction::VeskRun{std::string(relative), std::nullopt,      std::nullopt,
                                   entry.timeout_secs,    entry.json_output, std::move(*frame)};
    upsert_curated_job(cron, std::move(job), report);
  }
  report.removed = cron.remove_discontinued_curated_cron(curated_catalog_names(*entries));
  return report;
}

std::expected<CuratedRegistration, VeskLibraryError> register_curated_vesk_cron(
    CronService& cron, const AgentRegistry& agents, const std::filesystem::path& home) {
  CuratedRegistration out;
  out.reconciled = cron.reconcile();
  auto synced = sync_curated_vesk_cron(agents, home, cron.jobs());
  if (!synced) return std::unexpected(std::move(synced.error()));
  out.synced = *synced;
  // Written whatever changed: the reconciliation's moves as well as the sync's.
  if (auto saved = cron.jobs().persist_cron_jobs(); !saved) out.save_error = saved.error();
  return out;
}

namespace {

bool offline_aggregate_enabled() {
  static const bool enabled = [] {
    const auto value = runtime::process_env()("VESK_OFFLINE_LEARNING_AGGREGATE_ENABLED");
    return !value || !runtime::is_falsy_switch_value(*value);
  }();
  return enabled;
}

}  // namespace

std::expected<bool, VeskLibraryError> sync_offline_learning_cron(const AgentRegistry& agents,
                                                                 CronScheduler& cron) {
  if (disabled_by("VELMIROS_DISABLE_OFFLINE_LEARNING_CRON")) {
    logger().debug(
        "Offline learning cron registration disabled (VELMIROS_DISABLE_OFFLINE_LEARNING_CRON)");
    return false;
  }
  if (!offline_aggregate_enabled()) return false;
  auto target = curated_job_agent(agents);
  if (!target) return false;
  CronJob job;
  job.id = base::new_uuid_v4();
  job.agent_id = target->id;
  job.name = std::string(kOfflineLearningJobName);
  job.enabled = true;
  job.schedule.value = types::CronSchedule::Cron{"0 4 * * *", std::nullopt};
  job.action.value = types::CronAction::LearningAggregate{.all_agents = true};
  job.created_at = std::chrono::system_clock::now();
  if (auto id = cron.find_cron_job_by_name(job.name)) {
    auto stored = cron.get_cron_job_meta(*id);
    if (!stored) return false;
    if (stored->job.agent_id == job.agent_id && stored->job.schedule == job.schedule &&
        stored->job.action == job.action) {
      return false;
    }
    if (auto updated = cron.update_cron_job(*id, std::move(job)); !updated) {
      return std::unexpected(store_refused(updated.error()));
    }
    logger().info("Updated offline learning cron job", {{"name", kOfflineLearningJobName}});
    return true;
  }
  if (auto added = cron.add_cron_job(std::move(job), false); !added) {
    return std::unexpected(store_refused(added.error()));
  }
  logger().info("Registered offline learning cron job", {{"name", kOfflineLearningJobName}});
  return true;
}

}  // namespace velmiros::kernel
