// The persona signals a memory node gives: evidence that the agent leans towards one of five
// behaviour axes, with a reward (how strongly) and a weight (how much it counts), drawn from
// episodes, semantic facts, learned procedures and persona nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/memory/memory_node.hpp"

namespace vesk::mission {

enum class PersonaAxis : std::uint8_t {
  Instrumentality,
  Verbosity,
  Persistence,
  Systematicity,
  Curiosity
};
enum class SourceNodeType : std::uint8_t { Episodic, Semantic, Procedural, Persona };

std::string_view persona_axis_name(PersonaAxis axis);

struct RawSignal {
  PersonaAxis axis = PersonaAxis::Instrumentality;
  float reward = 0.0f;
  float weight = 0.0f;
  Uuid source_node_id;
  SourceNodeType source_node_type = SourceNodeType::Episodic;
  bool operator==(const RawSignal&) const = default;
};

// The axis a name gives after trimming white space: exact, or with its first letter lower case.
std::optional<PersonaAxis> parse_persona_axis(std::string_view text);

// Whether an episode yields signals: its trace event's "outcome" is "success", or it emitted
// persona signals.
bool episode_is_signal_source(const vesk::memory::EpisodicNode& episode);
// The signals of an episode's cognitive vitals (gate, phase, trust).
std::vector<RawSignal> vitals_signals(const Uuid& id, const vesk::memory::EpisodicNode& episode);
// Up to three signals of a learned procedure's version, fitness and declared reads.
std::vector<RawSignal> procedural_node_signals(const Uuid& id,
                                               const vesk::memory::ProceduralNode& procedure);

// The signals of one node; none for kinds other than episode, semantic, procedural and
// persona. Malformed parts give fewer signals, never a failure.
std::vector<RawSignal> extract_node_signals(const vesk::memory::VeskMemoryNode& node);

}  // namespace vesk::mission
