// First-run seeding of the loop-recovery patterns.
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "hardening_log.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/text_hash.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"

namespace velmiros::runtime {
// The order here is the order in which seed_loop_recovery_patterns hands the rows to its callback.
// A row added later reaches only agents whose marker does not exist yet, since an existing marker
// ends that function before the loop.
std::vector<LoopRecoverySeed> loop_recovery_seeds() {
  return {{"vesk_empty_source_recovery", {"mcp_vesk_vesk_get_started"}, 0.9f},
          {"vesk_path_not_found_recovery", {"file_list", "mcp_vesk_vesk_get_started"}, 0.85f}};
}

std::filesystem::path agent_folder(const std::filesystem::path& home, std::string_view agent_id) {
  return home / "agents" / std::filesystem::path(std::string(agent_id));
}

std::filesystem::path agent_graph_memory_db_path(const std::filesystem::path& home,
                                                 std::string_view agent_id) {
  return agent_folder(home, agent_id) / "vesk_memory.db";
}

std::filesystem::path loop_recovery_marker_path(const std::filesystem::path& agent_dir) {
  return agent_dir / kLoopRecoveryMarkerName;
}

namespace {

// One table entry, valid only for the home it was made from: a lookup for the same agent with
// another home counts as a miss and replaces the entry.
struct KeptAgentPaths {
  std::string home;  // the home's bytes the paths were made from
  std::filesystem::path graph_database;
  std::filesystem::path loop_recovery_marker;
};

using base::TextHash;

// The paths of the agents that took turns, for the whole process: the turns of one agent run
// on any of the turn threads, which would each make them again.
struct KeptAgentPathsTable {
  // Guards by_agent: shared for lookups and the count, exclusive for inserting, clearing and
  // erasing.
  std::shared_mutex lock;
  // The transparent hash and std::equal_to<> let find() take a string_view, so a hit builds no
  // std::string; only an insert makes an owned key.
  std::unordered_map<std::string, KeptAgentPaths, TextHash, std::equal_to<>> by_agent;
};

KeptAgentPathsTable& kept_agent_paths_table() {
  static KeptAgentPathsTable table;
  return table;
}

// Both paths are made on a miss, so asking for either one fills the entry for the other; `which`
// only picks the member to return.
std::filesystem::path kept_agent_path(const std::filesystem::path& home, std::string_view agent_id,
                                      std::filesystem::path KeptAgentPaths::*which) {
  auto& table = kept_agent_paths_table();
  {
    // The shared lock lives in its own block because a std::shared_mutex cannot be upgraded:
    // holding it while taking the exclusive lock below would deadlock this thread.
    std::shared_lock lock(table.lock);
    if (auto it = table.by_agent.find(agent_id);
        it != table.by_agent.end() && it->second.home == home.native()) {
      // The path is copied while the lock is held, so a later clear or erase by another thread
      // cannot touch what the caller got.
      return it->second.*which;
    }
  }
  // Made outside the lock. Two threads that miss together both do this work and get equal paths
  // for the same home, so it does not matter whose insert comes last.
  KeptAgentPaths made{home.native(), agent_graph_memory_db_path(home, agent_id),
                      loop_recovery_marker_path(agent_folder(home, agent_id))};
  // Taken before `made` is moved into the table.
  auto path = made.*which;
  std::unique_lock lock(table.lock);
  // A full table is emptied whole instead of evicting one entry; what is lost is only the work of
  // making paths again. With a limit of 2, a third agent leaves the table holding one entry.
  if (table.by_agent.size() >= kKeptAgentPaths) table.by_agent.clear();
  table.by_agent.insert_or_assign(std::string(agent_id), std::move(made));
  return path;
}

}  // namespace

std::filesystem::path kept_agent_graph_memory_db_path(const std::filesystem::path& home,
                                                      std::string_view agent_id) {
  return kept_agent_path(home, agent_id, &KeptAgentPaths::graph_database);
}

std::filesystem::path kept_loop_recovery_marker_path(const std::filesystem::path& home,
                                                     std::string_view agent_id) {
  return kept_agent_path(home, agent_id, &KeptAgentPaths::loop_recovery_marker);
}

void forget_kept_agent_paths(std::string_view agent_id) {
  auto& table = kept_agent_paths_table();
  std::unique_lock lock(table.lock);
  if (auto it = table.by_agent.find(agent_id); it != table.by_agent.end()) table.by_agent.erase(it);
}

std::size_t kept_agent_paths_count() {
  auto& table = kept_agent_paths_table();
  std::shared_lock lock(table.lock);
  return table.by_agent.size();
}

// True means the marker is in place, from before or from this call; false means seeding is
// disabled or a step failed. The marker is written last, after every row was recorded, so a failed
// run is tried again on the next call.
bool seed_loop_recovery_patterns(const std::function<bool(const LoopRecoverySeed&)>& record_pattern,
                                 std::string_view agent_id,
                                 const std::filesystem::path& marker_path, const EnvLookup& env) {
  if (loop_recovery_seeds_disabled(env)) return false;
  std::error_code error;
  const auto marker = std::filesystem::status(marker_path, error);
  // A status that cannot be read counts as not seeded, so the patterns are recorded again rather
  // than skipped.
  if (!error && std::filesystem::exists(marker)) return true;  // seeded before
  error.clear();

  std::uint64_t seeded = 0;
  std::uint64_t failed = 0;
  for (const LoopRecoverySeed& seed : loop_recovery_seeds()) {
    // A failed row does not stop the loop. One failure out of two still withholds the marker, so
    // the next call passes both rows again and record_pattern sees the successful one a second
    // time.
    if (record_pattern(seed)) {
      ++seeded;
    } else {
      ++failed;
    }
  }
  if (failed > 0) {
    hardening_log().warn("VESK loop recovery seeds: partial failure on first-run seeding",
                         {{"agent_id", agent_id}, {"failed", failed}});
    return false;
  }
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (const auto parent = marker_path.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, error);
    if (error) {
      hardening_log().warn(
          "VESK loop recovery seeds: failed to create marker parent dir",
          {{"agent_id", agent_id}, {"path", parent.string()}, {"error", error.message()}});
      return false;
    }
  }
  const std::string content = "Loop recovery procedural patterns seeded (" +
                              std::to_string(seeded) + " rows) on first agent loop init.\n";
  if (auto written = base::write_file_atomic(marker_path, content); !written) {
    hardening_log().warn(
        "VESK loop recovery seeds: seeded successfully but failed to write marker (will re-seed "
        "next boot)",
        {{"agent_id", agent_id},
         {"path", marker_path.string()},
         {"error", written.error().text()}});
    return false;
  }
  hardening_log().debug("VESK loop recovery seeds: first-run procedural patterns written",
                        {{"agent_id", agent_id}, {"seeded", seeded}});
  return true;
}

}  // namespace velmiros::runtime
