// The persona axes engine: signals from a turn move the scores, kept as one persona node of the
// agent's graph.
#include "velmiros/runtime/graph_memory/persona_evolution.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "velmiros/base/time.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/memory_node.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

float clamp01(float value) {
  return std::clamp(value, 0.0f, 1.0f);
}

void apply_update(AxisState& state, float target) {
  vesk::runtime::pull_axis(state, target);
}

bool is_snapshot_node(const vm::VeskMemoryNode& node, std::string_view agent_id) {
  return vesk::runtime::is_axis_snapshot_node(node, agent_id);
}

}  // namespace

PersonaEvolutionEngine new_persona_engine(std::string agent_id) {
  PersonaEvolutionEngine engine{std::move(agent_id), {}};
  seed_persona_axes(engine, {kPersonaAxes.begin(), kPersonaAxes.end()}, 0.5f);
  return engine;
}

void seed_persona_axes(PersonaEvolutionEngine& engine, const std::vector<PersonaAxis>& axes,
                       float score) {
  for (const auto axis : axes) {
    engine.axes[axis] = AxisState{axis, clamp01(score), 0, std::chrono::system_clock::now()};
  }
}

void nudge_axis(PersonaEvolutionEngine& engine, PersonaAxis axis, float target) {
  auto found = engine.axes.find(axis);
  if (found != engine.axes.end()) apply_update(found->second, clamp01(target));
}

std::size_t ingest_axis_signals(PersonaEvolutionEngine& engine, std::vector<AxisSignal> signals) {
  std::size_t moved = 0;
  for (const auto& signal : signals) {
    auto found = engine.axes.find(signal.axis);
    if (found == engine.axes.end()) continue;
    const float before = found->second.score;
    apply_update(found->second, clamp01(clamp01(signal.value) * clamp01(signal.weight)));
    if (std::abs(found->second.score - before) > 0.001f) ++moved;
  }
  return moved;
}

PersonaSnapshot snapshot_persona_engine(const PersonaEvolutionEngine& engine) {
  return {engine.agent_id, engine.axes, std::chrono::system_clock::now()};
}

std::vector<AxisSignal> turn_axis_signals(const PersonaTurnInput& turn) {
  std::vector<AxisSignal> signals;
  for (const auto& tool : turn.tools) {
    const std::string name = text::to_ascii_lower(tool);
    const auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
    if (has("shell") || has("cli") || has("mcp") || has("compile") || name == "vesk" ||
        has("vesk_")) {
      signals.push_back({0.8f, 0.6f, PersonaAxis::Instrumentality});
    }
    if (has("web_search") || has("web_fetch") || has("web.fetch")) {
      signals.push_back({0.7f, 0.5f, PersonaAxis::Curiosity});
    }
  }
  if (!turn.tools.empty()) signals.push_back({0.6f, 0.5f, PersonaAxis::Systematicity});
  if (turn.delegation_to) signals.push_back({0.55f, 0.4f, PersonaAxis::Curiosity});
  return signals;
}

bool persona_evolution_enabled(const EnvLookup& env) {
  const auto value = env("VESK_PERSONA_EVOLUTION");
  if (!value) return true;
  const auto word = text::to_ascii_lower(text::trim_white_space(*value));
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

namespace {

const vm::VeskMemoryNode& listed_node(const vm::VeskMemoryNode& node) {
  return node;
}
const vm::VeskMemoryNode& listed_node(const std::shared_ptr<const vm::VeskMemoryNode>& node) {
  return *node;
}
// The node itself out of a list the caller gives away: moved when it is the list's own, copied
// when it is shared.
vm::VeskMemoryNode take_node(vm::VeskMemoryNode& node) {
  return std::move(node);
}
vm::VeskMemoryNode take_node(const std::shared_ptr<const vm::VeskMemoryNode>& node) {
  return *node;
}

// The scores of the agent's newest snapshot node among `nodes` (newest first).
template <typename Nodes>
void restore_axes_from_nodes(PersonaEvolutionEngine& engine, const Nodes& nodes) {
  for (const auto& entry : nodes) {
    const auto& node = listed_node(entry);
    if (!is_snapshot_node(node, engine.agent_id)) continue;
    for (const auto& [name, score] : std::get<vm::PersonaNode>(node.node_type).axis_scores) {
      const auto axis = parse_persona_axis(name);
      if (!axis) continue;
      if (auto state = engine.axes.find(*axis); state != engine.axes.end()) {
        state->second.score = clamp01(score);
      }
    }
    break;
  }
}

// The agent's snapshot node among `nodes` (newest first) with the scores written into it, and
// its place in `nodes`; a new node (and no place) when there is none.
struct SnapshotWrite {
  std::optional<std::size_t> listed;
  vm::VeskMemoryNode node;
};

// The store's outcome of a write.
GraphMemoryResult<void> stored(vm::StoreResult<void> outcome) {
  if (!outcome) return std::unexpected(GraphMemoryError::store(outcome.error().text()));
  return {};
}

template <typename Nodes>
GraphMemoryResult<SnapshotWrite> snapshot_among(std::string_view agent_id,
                                                const std::map<PersonaAxis, AxisState>& axes,
                                                Nodes& nodes) {
  std::optional<vm::VeskMemoryNode> chosen;
  std::optional<std::size_t> listed;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto& entry = nodes[i];
    const auto& node = listed_node(entry);
    if (!is_snapshot_node(node, agent_id)) continue;
    // The greatest cycle; on a tie the older node (later in the newest-first list) wins.
    const auto cycle = std::get<vm::PersonaNode>(node.node_type).evolution_cycle;
    if (!chosen || cycle >= std::get<vm::PersonaNode>(chosen->node_type).evolution_cycle) {
      chosen = take_node(entry);
      listed = i;
    }
  }
  auto node = vesk::runtime::axis_snapshot_node(agent_id, axes, std::move(chosen));
  if (!node) return std::unexpected(GraphMemoryError::store(node.error().text()));
  return SnapshotWrite{listed, std::move(*node)};
}

// The scores written into the agent's snapshot node among `nodes` (newest first), or a new one.
// The next turn's prompt reads it back: kept as parsed. Its texts come from a stored node or
// from here, its numbers are checked by the write.
template <typename Nodes>
GraphMemoryResult<void> write_snapshot_among(vm::GraphMemoryStore& store, std::string_view agent_id,
                                             const std::map<PersonaAxis, AxisState>& axes,
                                             Nodes nodes) {
  auto snapshot = snapshot_among(agent_id, axes, nodes);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return stored(store.write_node_keeping_parsed(std::move(snapshot->node)));
}

}  // namespace

GraphMemoryResult<void> restore_axes_from_store(PersonaEvolutionEngine& engine,
                                                vm::GraphMemoryStore& store) {
  auto nodes = store.query_nodes_by_type("persona");
  if (!nodes) return std::unexpected(GraphMemoryError::store(nodes.error().text()));
  restore_axes_from_nodes(engine, *nodes);
  return {};
}

GraphMemoryResult<void> write_axis_evolution_snapshot(
    vm::GraphMemoryStore& store, std::string_view agent_id,
    const std::map<PersonaAxis, AxisState>& axes) {
  auto nodes = store.query_nodes_by_type("persona");
  if (!nodes) return std::unexpected(GraphMemoryError::store(nodes.error().text()));
  return write_snapshot_among(store, agent_id, axes, std::move(*nodes));
}

GraphMemoryResult<void> evolve_stored_axes(PersonaEvolutionEngine& engine,
                                           vm::GraphMemoryStore& store,
                                           std::vector<AxisSignal> signals) {
  // Every pass reads them: shared with the store's parsed nodes, only the one written copied.
  // The snapshot node's row was found by the read; its rewrite does not look for it again.
  auto listed = store.listed_nodes_by_type("persona");
  if (!listed) return std::unexpected(GraphMemoryError::store(listed.error().text()));
  restore_axes_from_nodes(engine, listed->nodes);
  // The count of signals taken is not needed; the snapshot written holds the result.
  (void)ingest_axis_signals(engine, std::move(signals));
  auto snapshot = snapshot_among(engine.agent_id, engine.axes, listed->nodes);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!snapshot->listed) return stored(store.write_node_keeping_parsed(std::move(snapshot->node)));
  return stored(
      store.rewrite_listed_node(std::move(*listed), *snapshot->listed, std::move(snapshot->node)));
}

GraphMemoryResult<void> write_engine_snapshot(std::string_view engine_agent_id,
                                              vm::GraphMemoryStore& store,
                                              const PersonaSnapshot& snapshot) {
  if (snapshot.agent_id != engine_agent_id) {
    return std::unexpected(GraphMemoryError::invalid_input(
        fmt::format("PersonaSnapshot agent_id {} does not match engine agent_id {}",
                    snapshot.agent_id, engine_agent_id)));
  }
  return write_axis_evolution_snapshot(store, engine_agent_id, snapshot.axes);
}

}  // namespace velmiros::runtime
