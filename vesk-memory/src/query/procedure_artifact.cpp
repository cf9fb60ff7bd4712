// Reading and writing the procedure artifact a procedural node carries.
#include "vesk/memory/procedure_artifact.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/text/ascii.hpp"

namespace vesk::memory {

// Keeps procedure artifacts as JSON bytes inside procedural nodes of the graph store, and lists,
// updates and ranks them. Insert and update serialize the artifact and copy some of its fields
// onto the node, so that a node can be filtered or matched without decoding the bytes. Listing and
// searching go the other way: they filter on the node, decode the artifact, and leave out nodes
// whose bytes do not read. An update that finds no node to replace becomes an insert.
std::expected<ProcedureArtifact, ReadError> deserialize_procedure_artifact(std::string_view text) {
  auto value = velmiros::document::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_graph_record<ProcedureArtifact>(*value);
}

std::string serialize_procedure_artifact(const ProcedureArtifact& artifact) {
  return compact_text(write_graph_record(artifact));
}

nlohmann::json procedure_artifact_json_value(const ProcedureArtifact& artifact) {
  Value value = write_graph_record(artifact);
  widen_floats(value);
  return velmiros::document::to_json(value);
}

// Empty bytes, text that is no JSON and JSON that is no artifact all give nullopt, so callers
// cannot tell them apart.
std::optional<ProcedureArtifact> node_procedure_artifact(const ProceduralNode& node) {
  if (node.compiled_graph.empty()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(node.compiled_graph.data()),
                              node.compiled_graph.size());
  auto artifact = deserialize_procedure_artifact(text);
  if (!artifact) return std::nullopt;
  return std::move(*artifact);
}

namespace {

// Plain ranges do not depend on the locale and accept a negative char, which std::isalnum does
// not. Bytes of non-ASCII letters act as separators.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool eligible_lifecycle(ProcedureLifecycle lifecycle) {
  return lifecycle == ProcedureLifecycle::Validated || lifecycle == ProcedureLifecycle::Promoted;
}

// The node's copied fields must change together with the stored JSON, so both writers go through
// here. The label has to be the artifact's id, because updates look for it first.
void apply_artifact(ProceduralNode& node, const ProcedureArtifact& artifact,
                    const std::string& json) {
  node.compiled_graph.assign(json.begin(), json.end());
  node.tool_sequence.clear();
  // Only tool calls are listed, in step order, and a tool used twice appears twice.
  for (const auto& step : artifact.steps) {
    if (step.kind.kind == ProcedureStepKind::Kind::ToolCall)
      node.tool_sequence.push_back(step.kind.first);
  }
  // Clamped for the node only: a fitness of 1.4 becomes 1.0 here, while the stored JSON keeps 1.4.
  const float fitness = std::clamp(artifact.fitness, 0.0f, 1.0f);
  node.confidence = fitness;
  node.fitness = fitness;
  node.pattern_observation_count = artifact.observation_count;
  node.prompt_eligible = eligible_lifecycle(artifact.lifecycle);
  node.label = artifact.id;
  node.trigger_conditions = {artifact.intent};
}

// Splits at every character that is not an ASCII letter or digit. With a minimum of 3, "Fix
// CI-build" gives "fix" and "build", as "CI" is too short. Repeated words stay repeated.
std::vector<std::string> terms_of(std::string_view text, std::size_t min_length) {
  std::vector<std::string> terms;
  std::string piece;
  const auto flush = [&] {
    if (piece.size() >= min_length) terms.push_back(velmiros::text::to_ascii_lower(piece));
    piece.clear();
  };
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      piece += c;
    } else {
      flush();
    }
  }
  // Without this last call, a word that ends the text would be lost.
  flush();
  return terms;
}

}  // namespace

// Covers the nodes of all agents, unlike the search below, and skips artifacts that cannot be read
// without reporting them.
StoreResult<std::vector<ProcedureArtifact>> list_procedural_nodes(GraphMemoryStore& store) {
  auto nodes = store.query_nodes_by_type(kind_tag(NodeKind::Procedural));
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<ProcedureArtifact> out;
  for (const auto& node : *nodes) {
    const auto* procedure = std::get_if<ProceduralNode>(&node.node_type);
    if (!procedure || !procedure->prompt_eligible) continue;
    if (auto artifact = node_procedure_artifact(*procedure)) out.push_back(std::move(*artifact));
  }
  return out;
}

StoreResult<Uuid> insert_procedure_node(GraphMemoryStore& store, std::string_view agent_id,
                                        const ProcedureArtifact& artifact) {
  const auto json = serialize_procedure_artifact(artifact);
  auto node = new_compiled_procedural_node(artifact.id, {});
  node.agent_id = std::string(agent_id);
  auto& procedure = std::get<ProceduralNode>(node.node_type);
  apply_artifact(procedure, artifact, json);
  if (auto stored = store.write_node(node); !stored) return std::unexpected(stored.error());
  return node.id;
}

StoreResult<Uuid> update_procedural_node(GraphMemoryStore& store, std::string_view agent_id,
                                         const ProcedureArtifact& artifact) {
  auto nodes = store.query_nodes_by_type(kind_tag(NodeKind::Procedural));
  if (!nodes) return std::unexpected(nodes.error());
  // The first matching node of this agent is rewritten under its existing id; further matches are
  // left as they are.
  for (auto& node : *nodes) {
    if (node.agent_id != agent_id) continue;
    auto* procedure = std::get_if<ProceduralNode>(&node.node_type);
    if (!procedure) continue;
    bool matches = procedure->label == artifact.id;
    if (!matches) {
      // The artifact is decoded only when the label differs, which still finds a node that was
      // relabelled. Applying the artifact then sets the label back to its id.
      auto held = node_procedure_artifact(*procedure);
      matches = held && held->id == artifact.id;
    }
    if (!matches) continue;
    apply_artifact(*procedure, artifact, serialize_procedure_artifact(artifact));
    if (auto stored = store.write_node(node); !stored) return std::unexpected(stored.error());
    return node.id;
  }
  return insert_procedure_node(store, agent_id, artifact);
}

// Scores each artifact by query words (up to 0.55), tools at hand (up to 0.3) and fitness (up to
// 0.15). One of two words found, one of two tools present and a fitness of 0.8 give 0.275 + 0.15 +
// 0.12 = 0.545.
StoreResult<std::vector<ProcedureArtifact>> search_procedural_nodes(
    GraphMemoryStore& store, std::string_view agent_id, std::string_view query,
    const std::vector<std::string>& tools, std::uint64_t limit) {
  auto nodes = store.query_nodes_by_type(kind_tag(NodeKind::Procedural));
  if (!nodes) return std::unexpected(nodes.error());
  const auto terms = terms_of(query, 3);
  std::vector<std::pair<float, ProcedureArtifact>> scored;
  for (const auto& node : *nodes) {
    if (node.agent_id != agent_id) continue;
    const auto* procedure = std::get_if<ProceduralNode>(&node.node_type);
    if (!procedure || !procedure->prompt_eligible) continue;
    auto artifact = node_procedure_artifact(*procedure);
    // The lifecycle is checked in the artifact too, as the node's flag is only a copy and could
    // disagree with it.
    if (!artifact || artifact->lifecycle == ProcedureLifecycle::Deprecated) continue;
    const auto text = velmiros::text::to_ascii_lower(artifact->title) + " " +
                      velmiros::text::to_ascii_lower(artifact->intent) + " " +
                      velmiros::text::to_ascii_lower(artifact->summary);
    float keyword = 0.0f;
    // A query without usable words adds nothing, and the test avoids dividing by zero.
    if (!terms.empty()) {
      const auto found = std::count_if(terms.begin(), terms.end(), [&](const std::string& term) {
        // Matches inside words as well, so "log" is found in "catalog".
        return text.find(term) != std::string::npos;
      });
      keyword = 0.55f * static_cast<float>(found) / static_cast<float>(terms.size());
    }
    // The share for an artifact that requires no tools, equal to having one of five required ones.
    float coverage = 0.06f;
    if (!artifact->required_tools.empty()) {
      const auto have = std::count_if(
          artifact->required_tools.begin(), artifact->required_tools.end(),
          [&](const auto& t) { return std::find(tools.begin(), tools.end(), t) != tools.end(); });
      coverage =
          0.3f * static_cast<float>(have) / static_cast<float>(artifact->required_tools.size());
    }
    const float score = std::clamp(
        keyword + coverage + 0.15f * std::clamp(artifact->fitness, 0.0f, 1.0f), 0.0f, 1.0f);
    // An artifact without required tools passes even when no word matches, since its 0.06 is above
    // zero.
    if (score > 0.0f) scored.emplace_back(score, std::move(*artifact));
  }
  // Equal scores keep the order in which the store returned the nodes.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ProcedureArtifact> out;
  for (auto& [score, artifact] : scored) {
    if (out.size() >= limit) break;
    out.push_back(std::move(artifact));
  }
  return out;
}

}  // namespace vesk::memory
