// Converting planned graph writes into memory nodes.
#include "vesk/memory/graph_writes.hpp"

#include <cmath>
#include <limits>

#include "velmiros/text/unicode_text.hpp"

namespace vesk::memory {

// Only the NodeNotBuilt and invalid-type texts use `node_type`, so an error of the first kind can
// leave it empty.
std::string GraphWriteError::message() const {
  if (kind == Kind::EpisodicOrPatchNotAllowed)
    return "episodic and patch writes are not allowed via apply_graph_writes";
  if (kind == Kind::NodeNotBuilt) return "failed to build node: " + node_type;
  return "invalid node_type for graph write: " + node_type;
}

namespace {

// These stand in when the payload's number is missing, not a number or beyond the float range. The
// last is the starting fitness for a procedure that has none when a delta arrives.
constexpr float kFactConfidence = 0.8f;
constexpr float kTraitStrength = 0.7f;
constexpr float kProcedureConfidence = 0.75f;
constexpr float kFitnessBase = 0.5f;

// The payload's member of that key, when the payload is an object with at least one key.
const Value* member(const Value& payload, std::string_view key) {
  if (!payload.is_table() || payload.as_table().empty()) return nullptr;
  return payload.find(key);
}

// An empty string still counts as present, so a caller's fallback to the label applies only when
// the key is missing or holds another type.
std::optional<std::string> text_member(const Value& payload, std::string_view key) {
  const Value* v = member(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A number as a 32-bit float. A number beyond the float range would be stored as infinity and
// make the node unreadable; it counts as malformed and takes the fallback.
std::optional<float> number_member(const Value& payload, std::string_view key) {
  const Value* v = member(payload, key);
  if (!v) return std::nullopt;
  double d = 0;
  switch (v->kind()) {
    case Value::Kind::Integer:
      d = static_cast<double>(v->as_integer());
      break;
    case Value::Kind::Unsigned:
      d = static_cast<double>(v->as_unsigned());
      break;
    case Value::Kind::Float:
      d = v->as_float();
      break;
    default:
      return std::nullopt;
  }
  // Narrowing comes before the check because a finite double can still overflow: 1e39 turns
  // infinite here and is refused. The range is not otherwise limited, so 7 passes as 7.0.
  const float f = static_cast<float>(d);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// The pointer borrows from the payload and must not outlive it.
const Array* array_member(const Value& payload, std::string_view key) {
  const Value* v = member(payload, key);
  if (!v || !v->is_array()) return nullptr;
  return &v->as_array();
}

// Confidence is stored as given, without the clamp to 0..1 that new_procedural_node applies. The
// id is left for the caller to set.
VeskMemoryNode semantic_node(const GraphWrite& write) {
  SemanticNode fact;
  fact.fact = text_member(write.payload, "fact").value_or(write.label);
  fact.confidence = number_member(write.payload, "confidence").value_or(kFactConfidence);
  std::optional<Uuid> turn;
  if (auto text = text_member(write.payload, "source_turn_id"))
    turn = velmiros::base::parse_uuid_any_form(*text);
  // A missing or unparsable turn id does not fail the write; a fresh random id takes its place.
  fact.source_turn_id = turn.value_or(velmiros::base::new_uuid_v4());
  VeskMemoryNode node;
  node.memory_category = MemoryCategory::Semantic;
  node.importance_score = 0.5f;
  node.node_type = std::move(fact);
  return node;
}

// Elements of `learned_from` that are not strings or do not parse as UUIDs are skipped; the rest
// keep their order and any duplicates.
VeskMemoryNode persona_node(const GraphWrite& write) {
  std::vector<Uuid> learned_from;
  if (const Array* list = array_member(write.payload, "learned_from")) {
    for (const auto& element : *list) {
      if (!element.is_string()) continue;
      if (auto uuid = velmiros::base::parse_uuid_any_form(element.as_string()))
        learned_from.push_back(*uuid);
    }
  }
  return new_persona_node(text_member(write.payload, "trait_name").value_or(write.label),
                          number_member(write.payload, "strength").value_or(kTraitStrength),
                          std::move(learned_from));
}

VeskMemoryNode procedural_node(const GraphWrite& write) {
  std::string name = text_member(write.payload, "pattern_name").value_or(write.label);
  std::vector<std::string> tools;
  if (const Array* list = array_member(write.payload, "tool_sequence")) {
    for (const auto& element : *list) {
      if (element.is_string()) tools.push_back(element.as_string());
    }
  }
  VeskMemoryNode node;
  // Tools win over a compiled graph, which is read only when no string was found in
  // `tool_sequence`; a list holding only numbers counts as empty.
  if (!tools.empty()) {
    node = new_procedural_node(
        std::move(name), std::move(tools),
        number_member(write.payload, "confidence").value_or(kProcedureConfidence));
  } else {
    std::vector<std::uint8_t> bytes;
    if (const Array* list = array_member(write.payload, "compiled_graph")) {
      for (const auto& element : *list) {
        if (element.kind() == Value::Kind::Integer && element.as_integer() >= 0) {
          // Only the low byte is kept, so 300 becomes 44. Negative integers and elements of other
          // kinds are dropped, which shifts later bytes forward.
          bytes.push_back(static_cast<std::uint8_t>(element.as_integer() & 0xFF));
        } else if (element.kind() == Value::Kind::Unsigned) {
          bytes.push_back(static_cast<std::uint8_t>(element.as_unsigned() & 0xFF));
        }
      }
    }
    node = new_compiled_procedural_node(std::move(name), std::move(bytes));
  }
  if (write.fitness_delta) {
    auto& procedure = std::get<ProceduralNode>(node.node_type);
    // new_procedural_node has set fitness to the clamped confidence, so a delta of 0.1 on the
    // default gives 0.75 + 0.1 = 0.85. Without a fitness the sum starts at 0.5. The result is not
    // clamped.
    procedure.fitness = procedure.fitness.value_or(kFitnessBase) + *write.fitness_delta;
  }
  return node;
}

}  // namespace

// Conversion is all or nothing: the first refused write discards the nodes already built. On
// success there is one node per write, in the same order.
std::expected<std::vector<VeskMemoryNode>, GraphWriteError> graph_writes_to_memory_nodes(
    const std::vector<GraphWrite>& writes, std::string_view agent_id) {
  std::vector<VeskMemoryNode> nodes;
  nodes.reserve(writes.size());
  for (const auto& write : writes) {
    // Matching ignores case, and the lower-cased form is what an invalid-type error reports.
    const std::string kind = velmiros::text::unicode_lower(write.node_type);
    VeskMemoryNode node;
    if (kind == "semantic") {
      node = semantic_node(write);
    } else if (kind == "persona") {
      node = persona_node(write);
    } else if (kind == "procedural") {
      node = procedural_node(write);
    } else if (kind == "episode" || kind == "episodic" || kind == "patch") {
      return std::unexpected(GraphWriteError{GraphWriteError::Kind::EpisodicOrPatchNotAllowed, {}});
    } else {
      return std::unexpected(GraphWriteError{GraphWriteError::Kind::InvalidNodeType, kind});
    }
    // This replaces the id that the node constructors gave and supplies the one semantic_node
    // leaves unset. The owner comes from the argument, whatever the payload says.
    node.id = velmiros::base::new_uuid_v4();
    node.agent_id = std::string(agent_id);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace vesk::memory
