// The five persona axes of an agent and how its turns move them: an engine holds the scores in
// memory, signals derived from what a turn did pull them towards their targets, and the scores
// are kept in the agent's memory graph as one persona node ("axis_evolution_snapshot") whose
// cycle counts the writes.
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

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_error.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/runtime/persona/persona_axes.hpp"

namespace velmiros::runtime {

using vesk::runtime::AxisState;
using vesk::runtime::kPersonaAxes;
using vesk::runtime::parse_persona_axis;
using vesk::runtime::persona_axis_name;
using vesk::runtime::PersonaAxis;
using vesk::runtime::PersonaSnapshot;
using PersonaEvolutionEngine = vesk::runtime::EvolutionEngine;

struct AxisSignal {
  float value = 0;
  float weight = 0;
  PersonaAxis axis = PersonaAxis::Instrumentality;
};

struct PersonaTurnInput {
  std::vector<std::string> tools;
  std::optional<std::string> delegation_to;
};

// An engine for the agent with all five axes at 0.5.
PersonaEvolutionEngine new_persona_engine(std::string agent_id);
void seed_persona_axes(PersonaEvolutionEngine& engine, const std::vector<PersonaAxis>& axes,
                       float score);
// Moves the axis a fifth of the way to the target (clamped to 0..1); nothing for an axis the
// engine lacks.
void nudge_axis(PersonaEvolutionEngine& engine, PersonaAxis axis, float target);
// The targets are value x weight; returns how many scores moved by more than 0.001.
std::size_t ingest_axis_signals(PersonaEvolutionEngine& engine, std::vector<AxisSignal> signals);
PersonaSnapshot snapshot_persona_engine(const PersonaEvolutionEngine& engine);

// The signals of a turn: tools of the command line, MCP or the language move Instrumentality,
// web reads Curiosity, any tool Systematicity, a delegation Curiosity.
std::vector<AxisSignal> turn_axis_signals(const PersonaTurnInput& turn);
// VESK_PERSONA_EVOLUTION: off only for "0", "no", "off", "false" (trimmed, any letter case).
bool persona_evolution_enabled(const EnvLookup& env = process_env());

// The agent's stored scores into the engine's axes (observations are not stored).
GraphMemoryResult<void> restore_axes_from_store(PersonaEvolutionEngine& engine,
                                                vesk::memory::GraphMemoryStore& store);
// Writes the scores into the agent's snapshot node (created on the first write).
GraphMemoryResult<void> write_axis_evolution_snapshot(vesk::memory::GraphMemoryStore& store,
                                                      std::string_view agent_id,
                                                      const std::map<PersonaAxis, AxisState>& axes);
// restore_axes_from_store, ingest_axis_signals, then the engine's scores written as by
// write_axis_evolution_snapshot, with the persona nodes read once for both.
GraphMemoryResult<void> evolve_stored_axes(PersonaEvolutionEngine& engine,
                                           vesk::memory::GraphMemoryStore& store,
                                           std::vector<AxisSignal> signals);
// The snapshot of the engine's own agent, else "PersonaSnapshot agent_id ... does not match".
GraphMemoryResult<void> write_engine_snapshot(std::string_view engine_agent_id,
                                              vesk::memory::GraphMemoryStore& store,
                                              const PersonaSnapshot& snapshot);

}  // namespace velmiros::runtime
