// What the dashboard's graph view shows of one stored node: its label, vitals and kind-specific
// properties, and the explanation beside it. Pure functions of the node; private to the graph
// memory routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/memory/memory_node.hpp"

namespace velmiros::api::graph_view {

struct GraphNodeView {
  std::string label;
  std::optional<std::string> vitals_gate;
  std::optional<std::string> vitals_phase;
  std::optional<float> strength;
  std::optional<float> vitals_trust;
  nlohmann::json meta = nlohmann::json::object();
};

GraphNodeView build_node_view(const vesk::memory::VeskMemoryNode& node);

// {"evidence", "node_kind", "relations", "what_happened", "why_happened"}.
nlohmann::json build_node_explain(const vesk::memory::VeskNodeType& node,
                                  std::string_view node_kind,
                                  const std::vector<nlohmann::json>& relations);

nlohmann::json persona_source_to_json(vesk::memory::PersonaSource source);
nlohmann::json persona_layer_to_json(vesk::memory::PersonaLayer layer);
nlohmann::json procedure_type_to_json(vesk::memory::ProcedureType type);

// A finite float as a number, anything else as null.
nlohmann::json finite_or_null(float value);

}  // namespace velmiros::api::graph_view
