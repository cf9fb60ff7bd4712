// The curated catalog of scheduled programs of the program library (health monitors, budget
// digests, a version check, learning-frame runs, two showcase pipelines), and its
// synchronisation into the cron store: one job per entry for the target agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/vesk_library/vesk_library_error.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::kernel {

class AgentRegistry;
class CronScheduler;

// The catalog as shipped: a JSON array of entries, with dashboard descriptions.
extern const std::string_view CURATED_VESK_CRON_JSON;

struct CuratedCronEntry {
  std::string name;
  // Relative to the library folder; leading "/" characters are dropped before use.
  std::string relative_path;
  std::string cron_expr;
  std::optional<std::uint64_t> timeout_secs;
  bool enabled = false;
  bool json_output = false;
  // A learning frame handed to the program at every run; null when none.
  nlohmann::json frame;
  bool operator==(const CuratedCronEntry&) const = default;
};

// The catalog's entries in order, or "curated JSON: " and the reader's text.
std::expected<std::vector<CuratedCronEntry>, VeskLibraryError> read_curated_catalog(
    std::string_view text = CURATED_VESK_CRON_JSON);

std::set<std::string> curated_catalog_names(const std::vector<CuratedCronEntry>& entries);

struct CuratedSyncReport {
  std::size_t added = 0;
  std::size_t updated = 0;
  std::size_t unchanged = 0;
  // Entries whose program is not in the library yet.
  std::size_t skipped = 0;
  std::size_t removed = 0;
};

// Makes or updates one cron job per entry for the agent named "assistant" (else the first
// agent of `agents`): an updated job keeps its id, creation time, last run and enabled flag; a new
// one takes the entry's flag. Entries whose program file is missing are skipped, stored curated
// jobs whose names left the catalog are removed; the caller writes the store. Refusals: "curated
// JSON:
// ...", "no agents; cannot attach curated VESK cron jobs", "curated job <name> frame JSON: ...",
// "curated job <name> frame invalid: ...", and a cron store error's text.
// The library is `vesk-library` in `home`.
std::expected<CuratedSyncReport, VeskLibraryError> sync_curated_vesk_cron(
    const AgentRegistry& agents, const std::filesystem::path& home, CronScheduler& jobs);

// A registration of the curated jobs on request: the stored jobs reconciled with the agents
// first, then the sync above, then the job file written whatever changed.
struct CuratedRegistration {
  CronReconciliation reconciled;
  CuratedSyncReport synced;
  // Why the last write of the job file failed; the jobs hold in memory.
  std::optional<KernelError> save_error;
};

// The sync's refusal comes back as it is; the reconciliation then stays in memory unwritten.
std::expected<CuratedRegistration, VeskLibraryError> register_curated_vesk_cron(
    CronService& cron, const AgentRegistry& agents, const std::filesystem::path& home);

inline constexpr std::string_view kOfflineLearningJobName = "velmiros-offline-learning-aggregate";

// Registers, or moves to the curated jobs' agent, the daily 04:00 learning aggregate over all
// agents; true when the table changed, for the caller to write the store. Off through
// VELMIROS_DISABLE_OFFLINE_LEARNING_CRON or VESK_OFFLINE_LEARNING_AGGREGATE_ENABLED.
std::expected<bool, VeskLibraryError> sync_offline_learning_cron(const AgentRegistry& agents,
                                                                 CronScheduler& cron);

}  // namespace velmiros::kernel
