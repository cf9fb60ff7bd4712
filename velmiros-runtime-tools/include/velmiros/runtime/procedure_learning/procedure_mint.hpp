// From a pattern to a procedure: the experience assembled from the agent's memory graph (its
// successful trajectories with the pattern's tools), the minting of a candidate artifact under
// fixed thresholds, and the texts a procedure is rendered into (skill document, skill and hand
// manifests, the program skeleton).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_error.hpp"
#include "vesk/memory/procedure_records.hpp"

namespace velmiros::runtime {

// The evidence that a tool pattern worked for the agent.
struct ProcedureExperience {
  std::string id;  // "experience:" and a SHA-256 digest
  std::string agent_id;
  std::string intent;
  std::vector<vesk::memory::TrajectoryStep> events;
  std::vector<std::string> source_trajectory_ids;
  std::vector<std::string> source_failure_ids;
  std::optional<std::string> trigger;
  std::uint32_t observation_count = 0;
  float fitness = 0.0f;
  vesk::memory::ContextFreshness freshness = vesk::memory::ContextFreshness::Unknown;
  bool outcome_failed = false;
};

struct ProcedureObservation {
  std::string intent;
  std::vector<std::string> tools;
  std::uint32_t observation_count = 0;
  float confidence = 0.0f;
  std::optional<vesk::memory::ContextFreshness> freshness;
};

// From the agent's successful trajectories that used every observed tool, or from the
// observation alone when there are none (or the graph cannot be read). Never fails.
ProcedureExperience build_procedure_experience(const std::filesystem::path& home,
                                               std::string_view agent_id,
                                               const ProcedureObservation& observation);
ProcedureExperience procedure_experience_without_history(std::string_view agent_id,
                                                         const ProcedureObservation& observation);

struct MintThresholds {
  std::uint32_t min_observations = 3;
  float min_fitness = 0.7f;
  bool require_success = true;
};

// What the events of an experience teach a procedure, gathered over one or more walks.
struct ProcedureDistillation {
  std::set<std::string> succeeded_operations;
  std::set<std::string> required_adapters;  // every adapter but the plain "tool" one
  std::vector<std::string> known_failures;  // "operation: error" of each failed event
  std::vector<vesk::memory::ProcedureStep> steps;
};

// Appends a step per event ("step-01", "step-02" ... numbered on from the steps already there)
// and folds each event's outcome into the sets and the failures.
void distill_procedure_steps(const std::vector<vesk::memory::TrajectoryStep>& events,
                             ProcedureDistillation& out);

// An experience as minting reads it: its id, one step per event that names an operation (the
// events are taken in order up to the first that names none) and the trajectories and failures
// it was learned from.
struct ProcedureCandidate {
  std::string experience_id;
  std::vector<vesk::memory::TrajectoryStep> steps;
  std::vector<std::string> source_trajectory_ids;
  std::vector<std::string> source_failure_ids;
  std::uint32_t version = 1;
};

ProcedureCandidate experience_to_procedure_candidate(const ProcedureExperience& experience);

// A candidate artifact (made from the experience's candidate), or why not: "experience has no
// events", "insufficient observations: 2 < 3", "fitness below threshold: 0.650 < 0.700",
// "experience outcome is not successful".
ProcedureLearningResult<vesk::memory::ProcedureArtifact> mint_procedure_artifact(
    const ProcedureExperience& experience, const MintThresholds& thresholds);
// SHA-256 over the trimmed intent and each event's adapter, operation and success.
std::string procedure_fingerprint(const ProcedureExperience& experience);

// A text that can stand between double quotes on one line: backslashes doubled, double quotes
// escaped, each line feed a space; other characters as they are.
std::string escape_single_line(std::string_view text);

std::string render_procedure_skeleton(const vesk::memory::ProcedureArtifact& artifact,
                                      std::string_view name);
std::string render_procedure_markdown(const vesk::memory::ProcedureArtifact& artifact);
std::string render_procedure_skill_toml(const vesk::memory::ProcedureArtifact& artifact);
std::string render_procedure_hand_toml(const vesk::memory::ProcedureArtifact& artifact);

}  // namespace velmiros::runtime
