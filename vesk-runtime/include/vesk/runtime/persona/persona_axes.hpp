// The five persona axes of an agent, the signals that push them, the engine that holds their
// scores in memory, and the agent's axis evolution snapshot node ("axis_evolution_snapshot")
// that keeps them in the memory graph.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/graph_store.hpp"
#include "vesk/runtime/vesk_runtime_error.hpp"

namespace vesk::runtime {

enum class PersonaAxis : std::uint8_t {
  Instrumentality,
  Verbosity,
  Persistence,
  Systematicity,
  Curiosity
};
inline constexpr std::array<PersonaAxis, 5> kPersonaAxes = {
    PersonaAxis::Instrumentality, PersonaAxis::Verbosity, PersonaAxis::Persistence,
    PersonaAxis::Systematicity, PersonaAxis::Curiosity};
// The display name: "Instrumentality" ... "Curiosity".
std::string_view persona_axis_name(PersonaAxis axis);
// The axis named by the text, trimmed; the first letter may be of either case, the rest exact.
std::optional<PersonaAxis> parse_persona_axis(std::string_view text);

inline constexpr float kNeutralAxisScore = 0.5f;
inline constexpr std::string_view kAxisSnapshotTrait = "axis_evolution_snapshot";

// The kind of graph node a signal came from.
enum class SourceNodeType : std::uint8_t { Episodic, Semantic, Procedural, Persona };

struct RawSignal {
  PersonaAxis axis = PersonaAxis::Instrumentality;
  float reward = 0;  // 0 to 1
  float weight = 0;  // 0 to 1
  memory::Uuid source_node_id;
  SourceNodeType source_node_type = SourceNodeType::Episodic;
  bool operator==(const RawSignal&) const = default;
};

struct AxisState {
  PersonaAxis axis = PersonaAxis::Instrumentality;
  float score = kNeutralAxisScore;  // 0 to 1
  std::uint32_t sample_count = 0;   // saturating
  std::chrono::system_clock::time_point last_updated;
};

struct EvolutionEngine {
  std::string agent_id;
  std::map<PersonaAxis, AxisState> axes;
};

struct PersonaSnapshot {
  std::string agent_id;
  std::map<PersonaAxis, AxisState> axes;
  std::chrono::system_clock::time_point captured_at;
};

// An engine for the agent with all five axes at the neutral score and no samples.
EvolutionEngine new_evolution_engine(std::string agent_id);
// Each signal pulls its axis a fifth of the way towards reward x weight (each clamped to 0..1);
// a signal for an axis the engine lacks changes nothing. Returns how many scores moved by more
// than 0.001.
std::size_t ingest_signals(EvolutionEngine& engine, const std::vector<RawSignal>& signals);
// One step of that pull towards `target`, counted as a sample, now.
void pull_axis(AxisState& state, float target);
// The same, the axis updated at `at`.
void pull_axis(AxisState& state, float target, std::chrono::system_clock::time_point at);
PersonaSnapshot take_snapshot(const EvolutionEngine& engine);

// `node` (the agent's snapshot node, or none for a new one) with the scores of `axes` written
// into it: the axis scores by display name, the dominant axes, the cycle counted, the time of
// the evolution; "evolution node has unexpected type" for a node that is not a persona node.
std::expected<memory::VeskMemoryNode, VeskRuntimeError> axis_snapshot_node(
    std::string_view agent_id, const std::map<PersonaAxis, AxisState>& axes,
    std::optional<memory::VeskMemoryNode> node);
// Whether the node is the agent's axis evolution snapshot.
bool is_axis_snapshot_node(const memory::VeskMemoryNode& node, std::string_view agent_id);
// Creates or updates the agent's snapshot node (among its snapshot nodes the one of the greatest
// cycle) with the snapshot's scores and writes it.
std::expected<void, VeskRuntimeError> write_axis_evolution_snapshot(
    memory::GraphMemoryStore& store, std::string_view agent_id, const PersonaSnapshot& snapshot);

}  // namespace vesk::runtime
