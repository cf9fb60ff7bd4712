// The graph-extractor pass over one agent's graph, with the recurrence counters of its facts
// and the sweep of its nodes for persona signals.
#include "vesk/runtime/persona/persona_pass.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "vesk/memory/memory_node.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;

// Several failures of one pass share a field, joined by "; ".
void add_error(std::optional<std::string>& field, std::string_view text) {
  if (field) {
    *field += "; ";
    *field += text;
  } else {
    field = std::string(text);
  }
}

// Step 9: whether the agent has a persona node of its own.
bool probe_persona_node(vm::GraphMemoryStore& store, std::string_view agent_id,
                        ExtractionReport& report) {
  auto personas = store.query_nodes_by_type("persona");
  if (!personas) {
    add_error(report.extract_error, "persona_row_probe: " + personas.error().text());
    return false;
  }
  for (const auto& node : *personas) {
    if (node.agent_id == agent_id) return true;
  }
  return false;
}

}  // namespace

GraphExtractorTask restore_persona_snapshot(std::string agent_id) {
  auto engine = new_evolution_engine(agent_id);
  return GraphExtractorTask{std::move(agent_id), std::move(engine), TurnSignalDetector{}};
}

std::expected<std::uint64_t, VeskRuntimeError> update_semantic_recurrence(
    memory::GraphMemoryStore& store, std::string_view agent_id) {
  auto facts = store.query_nodes_by_type("semantic");
  if (!facts) return std::unexpected(VeskRuntimeError::store(facts.error()));
  std::uint64_t written = 0;
  for (const auto& listed : *facts) {
    if (listed.agent_id != agent_id) continue;
    auto node = store.read_node(listed.id);
    if (!node) return std::unexpected(VeskRuntimeError::store(node.error()));
    if (!*node) continue;
    auto* fact = std::get_if<vm::SemanticNode>(&(*node)->node_type);
    if (!fact || fact->reference_count <= fact->last_ref_snapshot) continue;
    if (fact->recurrence_count < std::numeric_limits<std::uint32_t>::max()) {
      fact->recurrence_count += 1;
    }
    fact->last_ref_snapshot = fact->reference_count;
    if (auto stored = store.write_node(**node); !stored)
      return std::unexpected(VeskRuntimeError::store(stored.error()));
    ++written;
  }
  return written;
}

std::expected<std::vector<RawSignal>, VeskRuntimeError> sweep_node_signals(
    memory::GraphMemoryStore& store, std::string_view agent_id) {
  static constexpr std::array<std::string_view, 4> kKinds = {"episode", "semantic", "procedural",
                                                             "persona"};
  std::vector<RawSignal> signals;
  for (const auto kind : kKinds) {
    auto nodes = store.query_nodes_by_type(kind);
    if (!nodes) return std::unexpected(VeskRuntimeError::store(nodes.error()));
    for (const auto& node : *nodes) {
      if (node.agent_id != agent_id) continue;
      auto found = extract_node_signals(node);
      signals.insert(signals.end(), found.begin(), found.end());
    }
  }
  return signals;
}

ExtractionReport persona_turn_evolution(GraphExtractorTask& task, memory::GraphMemoryStore& store) {
  ExtractionReport report;
  report.agent_id = task.agent_id;
  report.timestamp = std::chrono::system_clock::now();
  if (auto updated = update_semantic_recurrence(store, task.agent_id)) {
    report.semantic_nodes_updated = *updated;
    report.facts_written = static_cast<std::uint32_t>(*updated);
  } else {
    add_error(report.pattern_error, updated.error().text());
  }
  std::vector<RawSignal> merged;
  if (auto swept = sweep_node_signals(store, task.engine.agent_id)) {
    merged = std::move(*swept);
  } else {
    add_error(report.extract_error, swept.error().text());
  }
  std::vector<EpisodeTagUpdate> updates;
  if (auto detected = detect_persona_signals(store, task.agent_id, task.detector)) {
    merged.insert(merged.end(), detected->signals.begin(), detected->signals.end());
    updates = std::move(detected->updates);
  } else {
    add_error(report.extract_error, detected.error().text());
  }
  if (auto tagged = append_signal_tags(store, updates); !tagged) {
    add_error(report.pattern_error, tagged.error().text());
  }
  report.signals_extracted = merged.size();
  report.signals_applied = ingest_signals(task.engine, merged);
  report.merged_signals = std::move(merged);
  auto snapshot = take_snapshot(task.engine);
  report.persona_snapshot = snapshot;
  const bool has_persona = probe_persona_node(store, task.agent_id, report);
  if (report.signals_extracted > 0 || report.semantic_nodes_updated > 0 || has_persona) {
    if (snapshot.agent_id != task.engine.agent_id) {
      add_error(report.persona_error,
                fmt::format("PersonaSnapshot agent_id {} does not match engine agent_id {}",
                            snapshot.agent_id, task.engine.agent_id));
    } else if (auto written = write_axis_evolution_snapshot(store, task.engine.agent_id, snapshot);
               !written) {
      add_error(report.persona_error, written.error().text());
    }
  }
  return report;
}

}  // namespace vesk::runtime
