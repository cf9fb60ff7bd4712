// Per-project compression profiles: for each project an agent works for, running averages of
// how much prompt compression saved and how much of the vocabulary it kept, the last mode used
// and the last prompt-cache decision of the adaptive eco step. One JSON file per agent,
// `agents/<agent id>/compression_project_profiles.json` under the home directory. Recording is
// best effort: failures are logged at debug level and never reach the turn.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "vesk/compression/compression_metrics.hpp"

namespace velmiros::types {
struct AgentManifest;
struct AdaptiveEcoTurnSnapshot;
}  // namespace velmiros::types

namespace vesk::compression {

// The last prompt-cache decision for a project.
struct CachePolicySnapshot {
  std::uint64_t last_effective_ttl_secs = 0;  // 0 when the turn had none
  std::uint32_t last_streak = 0;
  std::string last_content_recommendation;
  std::uint64_t updated_at_unix = 0;
};
VELMIROS_RECORD(CachePolicySnapshot, last_effective_ttl_secs, last_streak,
                last_content_recommendation, updated_at_unix)
inline velmiros::document::RecordRules velmiros_record_rules(const CachePolicySnapshot*) {
  return {.required = {"last_effective_ttl_secs", "last_streak", "updated_at_unix"}};
}

struct ProjectEmaEntry {
  double savings_ema = 0.0;   // share of tokens saved, 0 to 1
  double semantic_ema = 0.0;  // semantic preservation score, 0 to 1
  std::uint64_t observations = 0;
  std::string last_applied_mode;  // "balanced" or "aggressive"; empty before any compression
  std::uint64_t updated_at_unix = 0;
  std::optional<CachePolicySnapshot> cache;  // left out of the file when absent
};
VELMIROS_RECORD(ProjectEmaEntry, savings_ema, semantic_ema, observations, last_applied_mode,
                updated_at_unix, cache)
inline velmiros::document::RecordRules velmiros_record_rules(const ProjectEmaEntry*) {
  return {.required = {"savings_ema", "semantic_ema", "observations"}};
}

struct CompressionProjectProfilesFile {
  std::uint32_t version = 1;
  std::map<std::string, ProjectEmaEntry> projects;
};
VELMIROS_RECORD(CompressionProjectProfilesFile, version, projects)
inline velmiros::document::RecordRules velmiros_record_rules(
    const CompressionProjectProfilesFile*) {
  return {.required = {"version", "projects"}};
}

struct ProfilesError {
  enum class Kind { invalid_agent_id, io, invalid_data };
  Kind kind = Kind::io;
  std::string message;
};

inline constexpr std::string_view kProfilesFileName = "compression_project_profiles.json";
// Log target of the recording events.
inline constexpr std::string_view kProfilesLogTarget = "velmiros_runtime::compression_project_ema";
inline constexpr std::string_view kInvalidAgentIdMessage = "agent id is not a valid UUID";

// The profiles file of an agent. The id becomes a folder name, so only a UUID (hyphenated, in
// either letter case, surrounding white space ignored) is accepted; the folder is named after
// its lower-case form.
std::expected<std::filesystem::path, ProfilesError> compression_profiles_path(
    const std::filesystem::path& home, std::string_view agent_id);

// The agent's file; an empty one (version 1, no projects) when there is none yet.
std::expected<CompressionProjectProfilesFile, ProfilesError> load_compression_profiles(
    const std::filesystem::path& home, std::string_view agent_id);

// Pretty JSON (two-space indentation), written atomically; missing folders are created.
std::expected<void, ProfilesError> save_compression_profiles(
    const std::filesystem::path& path, const CompressionProjectProfilesFile& file);

// The project of a manifest: its metadata entry `project_id` when that is a string that is not
// blank, trimmed.
std::optional<std::string> manifest_project_id(const velmiros::types::AgentManifest& manifest);

// Records one compression of a project's prompt into its moving averages, when
// VESK_COMPRESSION_PROJECT_EMA is on.
void persist_compression_ema(const std::filesystem::path& home, std::string_view agent_id,
                             const velmiros::types::AgentManifest& manifest, EfficientMode mode,
                             const CompressionMetrics& metrics, std::optional<float> semantic_score,
                             const velmiros::base::EnvMap& env = velmiros::base::process_env());

// Records the prompt-cache part of a turn's adaptive eco decision (its cache TTL, prompt streak
// and content recommendation) as the project's cache snapshot, when both
// VESK_COMPRESSION_PROJECT_EMA and VESK_ADAPTIVE_COMPRESSION are on. An unreadable file is left
// alone.
void merge_cache_policy(const std::filesystem::path& home, std::string_view agent_id,
                        const velmiros::types::AgentManifest& manifest,
                        const velmiros::types::AdaptiveEcoTurnSnapshot& decision,
                        const velmiros::base::EnvMap& env = velmiros::base::process_env());

}  // namespace vesk::compression
