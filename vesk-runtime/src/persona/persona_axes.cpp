// The persona axes, their engine and the snapshot node that keeps their scores in the graph.
#include "vesk/runtime/persona/persona_axes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmiros/base/time.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/memory_node.hpp"

namespace vesk::runtime {

namespace {

constexpr std::array<std::string_view, 5> kAxisNames = {
    "Instrumentality", "Verbosity", "Persistence", "Systematicity", "Curiosity"};
// A score above this makes its axis one of the node's dominant axes.
constexpr float kDominantAbove = 0.65f;
constexpr float kPullKeeps = 0.8f;
constexpr float kMovedBy = 0.001f;

float clamp01(float value) {
  return std::clamp(value, 0.0f, 1.0f);
}

}  // namespace

std::string_view persona_axis_name(PersonaAxis axis) {
  return kAxisNames[static_cast<std::size_t>(axis)];
}

std::optional<PersonaAxis> parse_persona_axis(std::string_view text) {
  const auto trimmed = velmiros::text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  for (const auto axis : kPersonaAxes) {
    const auto name = persona_axis_name(axis);
    if (trimmed.size() != name.size() || trimmed.substr(1) != name.substr(1)) continue;
    const char first = trimmed.front();
    if (first == name.front() || first == velmiros::text::ascii_lower(name.front())) return axis;
  }
  return std::nullopt;
}

EvolutionEngine new_evolution_engine(std::string agent_id) {
  EvolutionEngine engine{std::move(agent_id), {}};
  const auto now = std::chrono::system_clock::now();
  for (const auto axis : kPersonaAxes)
    engine.axes[axis] = AxisState{axis, kNeutralAxisScore, 0, now};
  return engine;
}

void pull_axis(AxisState& state, float target) {
  pull_axis(state, target, std::chrono::system_clock::now());
}

void pull_axis(AxisState& state, float target, std::chrono::system_clock::time_point at) {
  state.score = clamp01(kPullKeeps * state.score + (1.0f - kPullKeeps) * target);
  if (state.sample_count < std::numeric_limits<std::uint32_t>::max()) state.sample_count += 1;
  state.last_updated = at;
}

std::size_t ingest_signals(EvolutionEngine& engine, const std::vector<RawSignal>& signals) {
  std::size_t applied = 0;
  // One time for the batch: a pass over a large graph ingests a signal of each of its nodes.
  const auto now = std::chrono::system_clock::now();
  for (const auto& signal : signals) {
    auto found = engine.axes.find(signal.axis);
    if (found == engine.axes.end()) continue;
    const float before = found->second.score;
    pull_axis(found->second, clamp01(clamp01(signal.reward) * clamp01(signal.weight)), now);
    if (std::abs(found->second.score - before) > kMovedBy) ++applied;
  }
  return applied;
}

PersonaSnapshot take_snapshot(const EvolutionEngine& engine) {
  return {engine.agent_id, engine.axes, std::chrono::system_clock::now()};
}

bool is_axis_snapshot_node(const memory::VeskMemoryNode& node, std::string_view agent_id) {
  const auto* persona = std::get_if<memory::PersonaNode>(&node.node_type);
  return node.agent_id == agent_id && persona && persona->trait_name == kAxisSnapshotTrait;
}

std::expected<memory::VeskMemoryNode, VeskRuntimeError> axis_snapshot_node(
    std::string_view agent_id, const std::map<PersonaAxis, AxisState>& axes,
    std::optional<memory::VeskMemoryNode> node) {
  if (!node) {
    node = memory::new_persona_node(std::string(kAxisSnapshotTrait), kNeutralAxisScore, {});
    node->agent_id = std::string(agent_id);
  }
  auto* persona = std::get_if<memory::PersonaNode>(&node->node_type);
  if (!persona)
    return std::unexpected(VeskRuntimeError::invalid_node("evolution node has unexpected type"));
  // The node's scores are those of the engine's axes alone. A node that holds the names of
  // those axes and no other has its scores set where they are; any other has them all written
  // anew.
  std::size_t engine_axes = 0;
  bool same_names = true;
  for (const auto axis : kPersonaAxes) {
    if (!axes.contains(axis)) continue;
    ++engine_axes;
    same_names = same_names && persona->axis_scores.contains(std::string(persona_axis_name(axis)));
  }
  if (!same_names || persona->axis_scores.size() != engine_axes) persona->axis_scores.clear();
  std::vector<std::pair<std::string, float>> dominant;
  for (const auto axis : kPersonaAxes) {
    auto state = axes.find(axis);
    if (state == axes.end()) continue;
    persona->axis_scores[std::string(persona_axis_name(axis))] = state->second.score;
    if (state->second.score > kDominantAbove) {
      dominant.emplace_back(std::string(persona_axis_name(axis)), state->second.score);
    }
  }
  std::stable_sort(dominant.begin(), dominant.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  persona->dominant_axes.clear();
  for (auto& entry : dominant) persona->dominant_axes.push_back(std::move(entry.first));
  if (persona->evolution_cycle < std::numeric_limits<std::uint32_t>::max()) {
    persona->evolution_cycle += 1;
  }
  persona->last_evolved = velmiros::base::format_rfc3339(std::chrono::system_clock::now());
  persona->agent_id = std::string(agent_id);
  persona->source = memory::PersonaSource::Evolved;
  return std::move(*node);
}

std::expected<void, VeskRuntimeError> write_axis_evolution_snapshot(
    memory::GraphMemoryStore& store, std::string_view agent_id, const PersonaSnapshot& snapshot) {
  // The persona nodes as the store holds them parsed (every pass reads them): only the one
  // written is copied, and its row, found by the read, is not looked for again.
  auto listed = store.listed_nodes_by_type("persona");
  if (!listed) return std::unexpected(VeskRuntimeError::store(listed.error()));
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < listed->nodes.size(); ++i) {
    const auto& node = *listed->nodes[i];
    if (!is_axis_snapshot_node(node, agent_id)) continue;
    // The greatest cycle; on a tie the older node (later in the newest-first list) wins.
    const auto cycle = std::get<memory::PersonaNode>(node.node_type).evolution_cycle;
    if (!chosen ||
        cycle >= std::get<memory::PersonaNode>(listed->nodes[*chosen]->node_type).evolution_cycle) {
      chosen = i;
    }
  }
  std::optional<memory::VeskMemoryNode> base;
  if (chosen) base = *listed->nodes[*chosen];
  auto written = axis_snapshot_node(agent_id, snapshot.axes, std::move(base));
  if (!written) return std::unexpected(std::move(written.error()));
  auto stored = chosen ? store.rewrite_listed_node(std::move(*listed), *chosen, std::move(*written))
                       : store.write_node_keeping_parsed(std::move(*written));
  if (!stored) return std::unexpected(VeskRuntimeError::store(std::move(stored.error())));
  return {};
}

}  // namespace vesk::runtime
