// Two procedural patterns that show an agent the way out of a loop of failing VESK calls,
// written into its memory graph once, on its first turn with graph memory; a marker file in the
// agent's folder records that it was done.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

struct LoopRecoverySeed {
  std::string_view name;
  std::vector<std::string_view> tool_sequence;
  float confidence = 0.0f;
};

std::vector<LoopRecoverySeed> loop_recovery_seeds();

inline constexpr std::string_view kLoopRecoveryMarkerName = ".vesk_loop_recovery_seeded";

// An agent's folder: `<home>/agents/<agent id>`; it holds the agent's graph database
// (`vesk_memory.db`) and the seeding marker.
std::filesystem::path agent_folder(const std::filesystem::path& home, std::string_view agent_id);
std::filesystem::path agent_graph_memory_db_path(const std::filesystem::path& home,
                                                 std::string_view agent_id);

// The marker in an agent's folder.
std::filesystem::path loop_recovery_marker_path(const std::filesystem::path& agent_dir);

// agent_graph_memory_db_path and the marker's path in agent_folder, as those make them. Every
// turn asks for both: they are made once per home and agent and kept by the process (for at
// most kKeptAgentPaths agents), found again by the home's and the id's bytes.
inline constexpr std::size_t kKeptAgentPaths = 4096;
std::filesystem::path kept_agent_graph_memory_db_path(const std::filesystem::path& home,
                                                      std::string_view agent_id);
std::filesystem::path kept_loop_recovery_marker_path(const std::filesystem::path& home,
                                                     std::string_view agent_id);
// Lets go of what the process keeps of the agent's paths (a killed agent's id is never asked
// for again); how many agents' paths it keeps.
void forget_kept_agent_paths(std::string_view agent_id);
std::size_t kept_agent_paths_count();

// Writes each seed through `record_pattern` (true when the pattern was written) unless seeding
// is switched off or the marker exists; the marker is written only when every seed was. Never
// fails: problems are logged and the next turn tries again. True when the marker exists or was
// written.
bool seed_loop_recovery_patterns(const std::function<bool(const LoopRecoverySeed&)>& record_pattern,
                                 std::string_view agent_id,
                                 const std::filesystem::path& marker_path,
                                 const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
