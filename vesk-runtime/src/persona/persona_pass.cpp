// The graph-extractor pass over one agent's graph, with the recurrence counters of its facts
// and the sweep of its nodes for persona signals.
#include "vesk/runtime/persona/persona_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "vesk/memory/memory_node.hpp"
#include "vesk/runtime/persona/agent_graph_index.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;

// The kinds whose nodes carry signals, in the order the sweep reads them.
constexpr std::array<std::string_view, 4> kSignalKinds = {"episode", "semantic", "procedural",
                                                          "persona"};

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

namespace {

// One fact's recurrence: counted once more (up to the counter's end) when it was referred to
// since the last count. True when the fact was rewritten. The fact is the store's parsed node
// of its row (the turn that counted the reference wrote it), copied only to be rewritten.
template <class Id>
std::expected<bool, VeskRuntimeError> count_recurrence(vm::GraphMemoryStore& store, const Id& id) {
  auto read = store.read_shared_node(id);
  if (!read) return std::unexpected(VeskRuntimeError::store(read.error()));
  if (!*read) return false;
  const auto* seen = std::get_if<vm::SemanticNode>(&(*read)->node_type);
  if (!seen || seen->reference_count <= seen->last_ref_snapshot) return false;
  vm::VeskMemoryNode node = **read;
  auto* fact = std::get_if<vm::SemanticNode>(&node.node_type);
  if (fact->recurrence_count < std::numeric_limits<std::uint32_t>::max()) {
    fact->recurrence_count += 1;
  }
  fact->last_ref_snapshot = fact->reference_count;
  if (auto stored = store.write_node(node); !stored) {
    return std::unexpected(VeskRuntimeError::store(stored.error()));
  }
  return true;
}

}  // namespace

std::expected<std::uint64_t, VeskRuntimeError> update_semantic_recurrence(
    memory::GraphMemoryStore& store, std::string_view agent_id) {
  auto facts = store.query_nodes_by_type("semantic");
  if (!facts) return std::unexpected(VeskRuntimeError::store(facts.error()));
  std::uint64_t written = 0;
  for (const auto& listed : *facts) {
    if (listed.agent_id != agent_id) continue;
    auto counted = count_recurrence(store, listed.id);
    if (!counted) return std::unexpected(std::move(counted.error()));
    written += *counted ? 1 : 0;
  }
  return written;
}

std::expected<std::vector<RawSignal>, VeskRuntimeError> sweep_node_signals(
    memory::GraphMemoryStore& store, std::string_view agent_id) {
  std::vector<RawSignal> signals;
  for (const auto kind : kSignalKinds) {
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

namespace {

// Steps 7 to 10, shared by both passes: the signals into the engine, its snapshot, and the
// snapshot stored when anything moved or the agent has persona nodes.
void finish_pass(GraphExtractorTask& task, vm::GraphMemoryStore& store, ExtractionReport& report,
                 std::vector<RawSignal> merged, bool has_persona) {
  report.signals_extracted = merged.size();
  report.signals_applied = ingest_signals(task.engine, merged);
  report.merged_signals = std::move(merged);
  auto snapshot = take_snapshot(task.engine);
  report.persona_snapshot = snapshot;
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
}

ExtractionReport new_report(const GraphExtractorTask& task) {
  ExtractionReport report;
  report.agent_id = task.agent_id;
  report.timestamp = std::chrono::system_clock::now();
  return report;
}

// Step 1 over the facts the index lists as owing a count; how many were rewritten.
std::expected<std::uint64_t, VeskRuntimeError> count_owed_recurrences(
    vm::GraphMemoryStore& store, const AgentGraphIndex& index) {
  std::uint64_t written = 0;
  for (const auto* row : index.facts_owing_recurrence()) {
    auto counted = count_recurrence(store, row->id);
    if (!counted) return std::unexpected(std::move(counted.error()));
    written += *counted ? 1 : 0;
  }
  return written;
}

// Steps 4 and 5 over the index: the detector's pass over the agent's episodes and facts, with
// only the tags an episode does not hold yet left to write.
TurnSignals detect_from_index(const AgentGraphIndex& index, TurnSignalDetector& detector) {
  detector.pass_count = detector.pass_count == std::numeric_limits<std::uint64_t>::max()
                            ? detector.pass_count
                            : detector.pass_count + 1;
  TurnSignals result;
  for (const auto* row : index.own_episodes_oldest_first()) {
    if (!row->episode) continue;
    const auto before = result.updates.size();
    scan_episode(detector, *row->episode, result.signals, result.updates);
    if (result.updates.size() == before) continue;
    // Tags the episode holds already would be written as they are.
    const auto& tags = result.updates.back().tags;
    const bool all_held = std::all_of(tags.begin(), tags.end(), [&](const std::string& tag) {
      return std::find(row->emitted.begin(), row->emitted.end(), tag) != row->emitted.end();
    });
    if (all_held) result.updates.pop_back();
  }
  std::vector<const TopicFact*> topics;
  for (const auto* row : index.own_of_kind("semantic")) {
    if (row->topic) topics.push_back(&*row->topic);
  }
  recurring_topic_signals(topics, detector, result.signals);
  return result;
}

}  // namespace

ExtractionReport persona_turn_evolution(GraphExtractorTask& task, memory::GraphMemoryStore& store) {
  if (task.agent_id != task.engine.agent_id) return persona_turn_evolution_full(task, store);
  auto& index = agent_graph_index(store, task.agent_id);
  // A graph with a row that does not read takes the full pass, whose reads fail on it.
  if (auto synced = index.sync(store); !synced || index.any_unreadable()) {
    return persona_turn_evolution_full(task, store);
  }
  auto report = new_report(task);
  if (auto updated = count_owed_recurrences(store, index)) {
    report.semantic_nodes_updated = *updated;
    report.facts_written = static_cast<std::uint32_t>(*updated);
  } else {
    add_error(report.pattern_error, updated.error().text());
  }
  // The counts just written change those facts' signals.
  if (auto synced = index.sync(store); !synced || index.any_unreadable()) {
    const auto text = synced ? std::string("graph index holds an unreadable row")
                             : VeskRuntimeError::store(synced.error()).text();
    add_error(report.extract_error, text);
    finish_pass(task, store, report, {}, false);
    return report;
  }
  std::vector<RawSignal> merged;
  merged.reserve(index.own_nodes());
  for (const auto kind : kSignalKinds) {
    for (const auto* row : index.own_of_kind(kind)) {
      merged.insert(merged.end(), row->signals.begin(), row->signals.end());
    }
  }
  auto detected = detect_from_index(index, task.detector);
  merged.insert(merged.end(), detected.signals.begin(), detected.signals.end());
  if (auto tagged = append_signal_tags(store, detected.updates); !tagged) {
    add_error(report.pattern_error, tagged.error().text());
  }
  const bool has_persona = index.any_own_of_kind("persona");
  finish_pass(task, store, report, std::move(merged), has_persona);
  return report;
}

ExtractionReport persona_turn_evolution_full(GraphExtractorTask& task,
                                             memory::GraphMemoryStore& store) {
  auto report = new_report(task);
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
  const bool has_persona = probe_persona_node(store, task.agent_id, report);
  finish_pass(task, store, report, std::move(merged), has_persona);
  return report;
}

}  // namespace vesk::runtime
