// How graph memory behaves for one turn: whether it is read and written, which sections of the
// memory block may appear, their budgets, the recall window and the experiment and rollout
// groups. Resolved once per turn from four layers, each overriding the one before: the defaults,
// the manifest's metadata, the environment and the agent's `.graph-memory/controls.json`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/agents/manifest_metadata.hpp"

namespace velmiros::types {
struct AgentManifest;
}

namespace velmiros::runtime {

struct GraphMemoryControls {
  bool enabled = true;
  bool temporary_mode = false;
  bool include_provenance = true;
  bool include_episodic_hints = true;
  bool include_semantic_facts = true;
  bool include_conflicts = true;
  bool include_procedural_hints = true;
  bool include_suggested_pattern_candidates = true;
  bool include_failure_recall = true;
  std::uint64_t max_episodic_lines = 4;
  std::uint64_t max_semantic_lines = 5;
  std::uint64_t max_conflict_lines = 3;
  std::uint64_t max_procedural_lines = 3;
  std::uint64_t max_pattern_candidate_lines = 2;
  std::uint64_t max_episodic_chars = 700;
  std::uint64_t max_semantic_chars = 800;
  std::uint64_t max_conflict_chars = 420;
  std::uint64_t max_procedural_chars = 420;
  std::uint64_t max_pattern_candidate_chars = 320;
  std::uint64_t max_failure_recall_lines = 5;
  std::uint64_t max_failure_recall_chars = 600;
  std::int64_t recall_window_secs = 2'592'000;
  float semantic_confidence_floor = 0.55f;
  float contradiction_confidence_floor = 0.7f;
  std::int64_t semantic_ttl_secs = 7'776'000;
  std::string ab_variant = "default";
  std::string rollout_mode = "default";  // "internal", "opt_in", "off"; anything else: no limit
  bool internal_agent = false;
  bool opt_in_agent = false;
};

GraphMemoryControls default_graph_memory_controls();

// "1", "on", "yes", "true" and "0", "no", "off", "false" (trimmed, ASCII case ignored); any
// other text keeps `fallback`.
bool parse_memory_switch(std::string_view text, bool fallback);
// A JSON boolean, or a string read by parse_memory_switch; anything else keeps `fallback`.
bool manifest_metadata_flag(const types::ManifestMetadata& metadata, std::string_view key,
                            bool fallback);

// `<home>/agents/<id>/.graph-memory` and the controls file in it.
std::filesystem::path graph_memory_side_dir(const std::filesystem::path& home,
                                            std::string_view agent_id);
std::filesystem::path graph_memory_controls_path(const std::filesystem::path& home,
                                                 std::string_view agent_id);

inline constexpr std::uint64_t kControlsFileReadCap = 262'144;

struct FileTooLarge {
  std::uint64_t size = 0;
  std::uint64_t cap = 0;
  std::string path;
};
// The whole file, or why not: too large for the cap (counted as one refusal), or the
// file system's error text.
std::expected<std::string, std::variant<FileTooLarge, std::string>> read_file_capped(
    const std::filesystem::path& path, std::uint64_t cap);
// Files refused for their size since the process started.
std::atomic<std::uint64_t>& json_read_refusals_total();

// The turn's record, with the agent's controls file under the home. A controls file that exists
// but cannot be read as a JSON object is reported and turns graph memory off for the turn, so
// that a damaged file never re-enables memory its owner switched off.
GraphMemoryControls resolve_graph_memory_controls(const types::AgentManifest& manifest,
                                                  const std::string& agent_id,
                                                  const std::filesystem::path& home,
                                                  const EnvLookup& env = process_env());
// Lets go of the controls path the process keeps for the agent (a killed agent's id is never
// asked for again); how many agents' paths it keeps.
void forget_kept_graph_memory_controls_path(std::string_view agent_id);
std::size_t kept_graph_memory_controls_paths_count();

// One member per field, named as the fields.
nlohmann::json serialize_graph_memory_controls(const GraphMemoryControls& controls);
// Whether both controls serialize to the same JSON (floats compared by their bits).
bool same_serialized_controls(const GraphMemoryControls& a, const GraphMemoryControls& b);

// The two environment-only section switches: on for any value but empty, "0", "no", "off",
// "false"; off when unset.
bool suggested_next_enabled(const EnvLookup& env = process_env());
bool trajectory_recap_enabled(const EnvLookup& env = process_env());
// The shared on-list reading of such switches.
bool env_switch_on_unless_off_word(const std::optional<std::string>& value);

}  // namespace velmiros::runtime
