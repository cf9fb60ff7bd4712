// The graph-extractor pass: the agent's graph read for persona signals, the signals fed into the
// agent's axis engine, the snapshot written back as its axis evolution node, with the semantic
// facts' recurrence counters and the episodes' "det:" tags kept on the way. No failure stops the
// pass; each is collected in its report.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/graph_store.hpp"
#include "vesk/runtime/persona/persona_axes.hpp"
#include "vesk/runtime/persona/turn_signals.hpp"
#include "vesk/runtime/vesk_runtime_error.hpp"

namespace vesk::runtime {

// The per-agent state of the pass.
struct GraphExtractorTask {
  std::string agent_id;
  EvolutionEngine engine;
  TurnSignalDetector detector;
};
// A fresh task: the engine neutral, the detector at its start.
GraphExtractorTask restore_persona_snapshot(std::string agent_id);

struct ExtractionReport {
  std::string agent_id;
  std::vector<RawSignal> merged_signals;
  std::optional<std::uint32_t> facts_written;
  std::optional<std::string> extract_error;
  std::optional<std::string> pattern_error;
  std::optional<std::string> persona_error;
  std::uint64_t semantic_nodes_updated = 0;
  std::uint64_t signals_extracted = 0;
  std::uint64_t signals_applied = 0;
  PersonaSnapshot persona_snapshot;
  std::chrono::system_clock::time_point timestamp;
};

// The pass over the agent's graph index (agent_graph_index.hpp): only the rows changed since its
// last use are read, and only the facts owed a count and the episodes owed a tag are rewritten;
// a graph with a row that does not read takes the full pass.
ExtractionReport persona_turn_evolution(GraphExtractorTask& task, memory::GraphMemoryStore& store);
// The same pass reading the agent's whole graph, for the graph the index cannot read; its
// answers and writes are those of the pass above.
ExtractionReport persona_turn_evolution_full(GraphExtractorTask& task,
                                             memory::GraphMemoryStore& store);
// Counts one recurrence on each of the agent's facts referenced again since the last pass;
// returns how many were rewritten.
std::expected<std::uint64_t, VeskRuntimeError> update_semantic_recurrence(
    memory::GraphMemoryStore& store, std::string_view agent_id);
// The signals of the agent's episode, semantic, procedural and persona nodes, in that order.
std::expected<std::vector<RawSignal>, VeskRuntimeError> sweep_node_signals(
    memory::GraphMemoryStore& store, std::string_view agent_id);

}  // namespace vesk::runtime
