// The per-process and per-agent switches of a turn's memory and learning features, the learning
// record a turn takes at its start, the agent's memory project, and the semantic tags of what a
// turn stores. Every reader looks the environment up afresh on each call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::runtime {

// True when the text, trimmed and with ASCII letters lower-cased, is "0", "no", "off" or
// "false".
bool is_falsy_switch_value(std::string_view value);

bool memory_project_scope_enabled(const EnvLookup& env = process_env());
// The memory project named by VESK_MEMORY_PROJECT_ID (trimmed, not empty) while the project
// scope is on; none otherwise.
std::optional<std::string> memory_project_id_from_env(const EnvLookup& env = process_env());
bool compose_failure_recall_enabled(const EnvLookup& env = process_env());
bool compose_graph_memory_as_segments_enabled(const EnvLookup& env = process_env());
bool loop_recovery_seeds_disabled(const EnvLookup& env = process_env());
bool tagger_enabled(const EnvLookup& env = process_env());
bool trajectory_enabled(const EnvLookup& env = process_env());
bool failure_learning_enabled(const EnvLookup& env = process_env());
bool improvement_proposals_enabled(const EnvLookup& env = process_env());
bool auto_submit_pattern_proposals_enabled(const EnvLookup& env = process_env());

// VESK_LEARNING decides when it holds text; else the manifest's `vesk_learning`.
bool learning_disabled(const types::AgentManifest& manifest, const EnvLookup& env = process_env());

struct LearningSwitches {
  bool learning_off = false;
  bool trajectories = false;
  bool failure_learning = false;
  bool auto_submit_patterns = false;
  friend bool operator==(const LearningSwitches&, const LearningSwitches&) = default;
};

LearningSwitches learning_switches(const types::AgentManifest& manifest,
                                   const EnvLookup& env = process_env());

// The manifest's `project_id`, trimmed, when the project scope is switched on.
std::optional<std::string> agent_memory_project_id(const types::AgentManifest& manifest,
                                                   const EnvLookup& env = process_env());

// The semantic tagger's tool tag ("tool:<family or slug>") of each non-blank name, in order,
// duplicates kept; none when the tagger is off.
std::vector<std::string> tool_sequence_tags(const std::vector<std::string>& tool_names,
                                            const EnvLookup& env = process_env());

// The topic tags of a fact's text; none when the tagger is off or the text is blank.
std::vector<std::string> text_topic_tags(std::string_view text,
                                         const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
