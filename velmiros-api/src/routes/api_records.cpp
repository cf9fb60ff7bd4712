// Writers of the reply records and the voice list order.
#include "velmiros/api/routes/api_records.hpp"

#include <algorithm>

namespace velmiros::api {
namespace {

// Turns spawn replies and the comms topology into JSON, and puts a voice list in order by id. The
// writers only read their records, while the sort rearranges the caller's array in place.
std::string_view edge_kind_name(TopologyEdgeKind kind) {
  return kind == TopologyEdgeKind::ParentChild ? "parent_child" : "peer";
}

// Anything without a string id counts as an empty id, so odd entries can be compared without an
// exception.
std::string voice_id(const nlohmann::json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("id");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json to_json(const SpawnResponse& response) {
  return {{"agent_id", response.agent_id}, {"name", response.name}};
}

nlohmann::json to_json(const CommsTopology& topology) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& node : topology.nodes) {
    nodes.push_back(
        {{"id", node.id}, {"model", node.model}, {"name", node.name}, {"state", node.state}});
  }
  nlohmann::json edges = nlohmann::json::array();
  for (const auto& edge : topology.edges) {
    edges.push_back({{"from", edge.from}, {"kind", edge_kind_name(edge.kind)}, {"to", edge.to}});
  }
  return {{"edges", std::move(edges)}, {"nodes", std::move(nodes)}};
}

void sort_voice_entries(nlohmann::json& voices) {
  if (!voices.is_array()) return;
  // Entries without an id sort first, and the stable sort keeps equal ids in their incoming order.
  // Comparison is by bytes, so "Zoe" precedes "adam".
  std::stable_sort(
      voices.begin(), voices.end(),
      [](const nlohmann::json& a, const nlohmann::json& b) { return voice_id(a) < voice_id(b); });
}

}  // namespace velmiros::api
