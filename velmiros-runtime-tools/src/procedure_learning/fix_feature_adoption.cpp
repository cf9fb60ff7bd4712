// The adoption of an accepted fix-feature proposal into its mission.
#include "velmiros/runtime/procedure_learning/fix_feature_adoption.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "vesk/mission/mission_graph.hpp"

namespace velmiros::runtime::mission {
namespace {

namespace vm = vesk::memory;
namespace vmi = vesk::mission;

// Turns a fix-feature payload into a Feature node under its mission node and sets a waiting
// mission running again. adopt_proposal_into_mission loads the mission subgraph, has
// write_fix_feature store and link the feature, then tries to tie it to the assertion it fixes,
// saves the mission state and looks the feature up again for its node id. Each write is a store
// call of its own, so an error return leaves the earlier writes in place.
constexpr float kFixFeatureImportance = 0.55f;

// Takes the first match in the order the store's query gives, so the result is the newest only as
// far as that order is newest first. A failed query and no match both come back as nullopt.
std::optional<vm::VeskMemoryNode> newest_own_node(
    vm::GraphMemoryStore& store, std::string_view kind, std::string_view agent_id,
    const std::function<bool(const vm::VeskMemoryNode&)>& matches) {
  auto nodes = store.query_nodes_by_type(kind);
  if (!nodes) return std::nullopt;
  for (auto& node : *nodes) {
    if (node.agent_id == agent_id && matches(node)) return std::move(node);
  }
  return std::nullopt;
}

}  // namespace

// Writes the node first, then the edge row, since the edge needs the new node's id. A failure in
// either is returned.
ProcedureLearningResult<base::Uuid> write_fix_feature(vm::GraphMemoryStore& store,
                                                      std::string_view agent_id,
                                                      const base::Uuid& mission_node_id,
                                                      const vmi::Feature& feature) {
  auto mission_node = store.read_node(mission_node_id);
  if (!mission_node)
    return std::unexpected(ProcedureLearningError::store(mission_node.error().text()));
  if (!*mission_node)
    return std::unexpected(ProcedureLearningError::store(std::string("mission node missing")));
  // Run only for its verdict: a feature that cannot be turned into JSON is refused as invalid
  // input before anything is written.
  auto checked = vmi::feature_to_json(feature);
  if (!checked)
    return std::unexpected(ProcedureLearningError::invalid_input(checked.error().text()));
  vm::VeskMemoryNode node;
  node.id = base::new_uuid_v4();
  node.memory_category = vm::MemoryCategory::Feature;
  node.importance_score = kFixFeatureImportance;
  node.agent_id = std::string(agent_id);
  node.project_id = (*mission_node)->project_id;
  node.node_type = vm::FeaturePayload{vmi::mission_value(feature)};
  // The mission node's plugin data is taken over whole; without it, a table holding just the
  // mission id is built from the mission record. If that record cannot be read either, the field
  // stays unset.
  if ((*mission_node)->plugin_data) {
    node.plugin_data = (*mission_node)->plugin_data;
  } else if (const auto* mission = std::get_if<vm::MissionPayload>(&(*mission_node)->node_type)) {
    if (auto record = vmi::read_mission_value<vmi::Mission>(mission->object)) {
      vmi::Table plugin;
      plugin.emplace_back("mission_id", vmi::Value(record->mission_id));
      node.plugin_data = vmi::Value(std::move(plugin));
    }
  }
  if (auto written = store.write_node(node); !written)
    return std::unexpected(ProcedureLearningError::store(written.error().text()));
  if (auto linked = store.insert_graph_edge_checked(mission_node_id, node.id, vmi::kHasFeature);
      !linked) {
    return std::unexpected(ProcedureLearningError::store(linked.error().text()));
  }
  // The mission node's own edge list names its features too (the subgraph loader follows it);
  // a failure here leaves the edge row, which the loader also finds.
  if (auto again = store.read_node(mission_node_id); again && *again) {
    // These edges come from a read made after the edge row went in, so writing the node back does
    // not undo a change made to it since the first read.
    auto& edges = (*again)->edges;
    const bool listed =
        std::ranges::any_of(edges, [&](const vm::VeskEdge& e) { return e.target_id == node.id; });
    if (!listed) {
      edges.push_back(vm::VeskEdge{node.id, std::string(vmi::kHasFeature)});
      (void)store.write_node(**again);  // see above: the edge row already links the feature
    }
  }
  return node.id;
}

ProcedureLearningResult<base::Uuid> adopt_proposal_into_mission(
    vm::GraphMemoryStore& store, std::string_view agent_id,
    const vmi::MissionFixFeaturePayload& payload) {
  auto loaded = vmi::load_mission_subgraph(store, agent_id, payload.mission_id);
  if (!loaded) return std::unexpected(ProcedureLearningError::store(loaded.error().text()));
  const vmi::Feature feature = vmi::fix_feature_from_payload(payload);
  auto written = write_fix_feature(store, agent_id, loaded->mission_node_id, feature);
  if (!written) return std::unexpected(written.error());
  // Matches on the feature id inside the payload, not on the node id, and serves both the link to
  // the assertion and the last lookup.
  auto is_fix = [&](const vm::VeskMemoryNode& node) {
    auto f = vmi::node_as_feature(node);
    return f && f->feature_id == payload.feature_id;
  };
  if (payload.fixes_assertion_id) {
    auto fix_node = newest_own_node(store, "feature", agent_id, is_fix);
    auto assertion_node = newest_own_node(store, "assertion", agent_id, [&](const auto& node) {
      auto a = vmi::node_as_assertion(node);
      return a && a->assertion_id == *payload.fixes_assertion_id;
    });
    // Both ends must be found; otherwise the link is left out without an error.
    if (fix_node && assertion_node) {
      fix_node->edges.push_back(vm::VeskEdge{assertion_node->id, std::string(vmi::kFixes)});
      (void)store.write_node(*fix_node);  // the link is a hint; the fix feature stands without
    }
  }
  // Read anew because write_fix_feature may have added an edge to this node; saving an older copy
  // would drop that edge.
  auto mission_node = store.read_node(loaded->mission_node_id);
  if (!mission_node)
    return std::unexpected(ProcedureLearningError::store(mission_node.error().text()));
  if (*mission_node) {
    auto mission = loaded->mission;
    // Only these two waiting states become Running. A mission in another state keeps it, and its
    // node is not written here.
    if (mission.state == vmi::MissionState::Paused ||
        mission.state == vmi::MissionState::OrchestratorTurn) {
      mission.state = vmi::MissionState::Running;
      (*mission_node)->node_type = vm::MissionPayload{vmi::mission_value(mission)};
      if (auto saved = store.write_node(**mission_node); !saved) {
        return std::unexpected(ProcedureLearningError::store(saved.error().text()));
      }
    }
  }
  auto found = store.query_nodes_by_type("feature");
  if (!found) return std::unexpected(ProcedureLearningError::store(found.error().text()));
  for (const auto& node : *found) {
    if (node.agent_id == agent_id && is_fix(node)) return node.id;
  }
  return std::unexpected(
      ProcedureLearningError::store(std::string("fix feature node missing after write")));
}

}  // namespace velmiros::runtime::mission
