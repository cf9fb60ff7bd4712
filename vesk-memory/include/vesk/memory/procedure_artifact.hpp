// A learned procedure as a procedural node carries it: a JSON record in the node's
// `compiled_graph`, whose `label` holds the artifact's id and whose `prompt_eligible` is true
// exactly for a validated or promoted artifact.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/node_payloads.hpp"

namespace vesk::memory {

enum class ProcedureRenderTarget : std::uint8_t {
  MarkdownSkill,
  MarlQuinSkill,
  VeskGraph,
  Hand,
  PromptOnly
};
template <>
struct EnumNames<ProcedureRenderTarget> {
  static constexpr std::string_view name = "ProcedureRenderTarget";
  static constexpr std::array<EnumEntry<ProcedureRenderTarget>, 5> entries{
      {{ProcedureRenderTarget::MarkdownSkill, "markdown_skill"},
       {ProcedureRenderTarget::MarlQuinSkill, "marlquin_skill"},
       {ProcedureRenderTarget::VeskGraph, "vesk_graph"},
       {ProcedureRenderTarget::Hand, "hand"},
       {ProcedureRenderTarget::PromptOnly, "prompt_only"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<ProcedureRenderTarget> = true;
template <>
inline constexpr bool kNameOrNullObjectOnly<ProcedureRenderTarget> = true;
template <>
inline constexpr bool kOtherFormIsExpectedValue<ProcedureRenderTarget> = true;

struct ProcedureVerification {
  std::vector<std::string> checks;
  std::vector<std::string> success_criteria;
  bool operator==(const ProcedureVerification&) const = default;
};
VELMIROS_RECORD(ProcedureVerification, checks, success_criteria)

struct ProcedureArtifact {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string title;
  std::string intent;
  std::string summary;
  std::vector<std::string> required_tools;
  std::vector<std::string> required_adapters;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> preconditions;
  std::vector<ProcedureStep> steps;
  ProcedureVerification verification;
  std::vector<std::string> known_failures;
  std::vector<std::string> recovery;
  std::vector<std::string> source_trajectory_ids;
  std::vector<std::string> source_failure_ids;
  float fitness = 0.0f;
  std::uint32_t observation_count = 0;
  ProcedureLifecycle lifecycle = ProcedureLifecycle::Draft;
  std::vector<ProcedureRenderTarget> render_targets;
  bool operator==(const ProcedureArtifact&) const = default;
};
VELMIROS_RECORD(ProcedureArtifact, schema_version, id, title, intent, summary, required_tools,
                required_adapters, inputs, outputs, preconditions, steps, verification,
                known_failures, recovery, source_trajectory_ids, source_failure_ids, fitness,
                observation_count, lifecycle, render_targets)
inline RecordRules velmiros_record_rules(const ProcedureArtifact*) {
  return {.required = {"schema_version", "id", "title", "intent", "summary", "fitness",
                       "observation_count", "lifecycle"}};
}

// Reads one artifact from JSON text (object or array form); all or nothing.
std::expected<ProcedureArtifact, ReadError> deserialize_procedure_artifact(std::string_view text);
// Compact JSON with all twenty keys in field order.
std::string serialize_procedure_artifact(const ProcedureArtifact& artifact);
// The in-memory JSON value of the same members: keys in byte order and the 32-bit fitness
// widened exactly (0.7 prints as 0.699999988079071); a step's argument schema is kept as given.
nlohmann::json procedure_artifact_json_value(const ProcedureArtifact& artifact);

// The artifact a procedural node carries in its `compiled_graph`, if it reads.
std::optional<ProcedureArtifact> node_procedure_artifact(const ProceduralNode& node);

// Every prompt-eligible procedural node's artifact that reads, newest first.
StoreResult<std::vector<ProcedureArtifact>> list_procedural_nodes(GraphMemoryStore& store);
// Rewrites the agent's node that holds the artifact (by label, else by the id inside), or
// creates one; the node's id.
StoreResult<Uuid> update_procedural_node(GraphMemoryStore& store, std::string_view agent_id,
                                         const ProcedureArtifact& artifact);
// A new procedural node holding the artifact (success rate 0.5, patch version 1); its id.
StoreResult<Uuid> insert_procedure_node(GraphMemoryStore& store, std::string_view agent_id,
                                        const ProcedureArtifact& artifact);
// The agent's usable procedures ranked against a query and the available tools, best first.
StoreResult<std::vector<ProcedureArtifact>> search_procedural_nodes(
    GraphMemoryStore& store, std::string_view agent_id, std::string_view query,
    const std::vector<std::string>& tools, std::uint64_t limit);

}  // namespace vesk::memory
