// One node of an agent's memory graph and its JSON form: the envelope every node shares, the
// twelve categories, the twelve kinds with the way each payload sits in the kind object, and
// the outgoing edges. The JSON form is the storage and exchange form of a node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vesk/memory/node_payloads.hpp"
#include "vesk/memory/reading.hpp"

namespace vesk::memory {

enum class MemoryCategory : std::uint8_t {
  Persona,
  Semantic,
  Episodic,
  Procedural,
  RuntimeState,
  Trajectory,
  Failure,
  Mission,
  Feature,
  Assertion,
  Handoff,
  Extension
};
template <>
struct EnumNames<MemoryCategory> {
  static constexpr std::string_view name = "MemoryCategory";
  static constexpr std::array<EnumEntry<MemoryCategory>, 12> entries{
      {{MemoryCategory::Persona, "persona"},
       {MemoryCategory::Semantic, "semantic"},
       {MemoryCategory::Episodic, "episodic"},
       {MemoryCategory::Procedural, "procedural"},
       {MemoryCategory::RuntimeState, "runtime_state"},
       {MemoryCategory::Trajectory, "trajectory"},
       {MemoryCategory::Failure, "failure"},
       {MemoryCategory::Mission, "mission"},
       {MemoryCategory::Feature, "feature"},
       {MemoryCategory::Assertion, "assertion"},
       {MemoryCategory::Handoff, "handoff"},
       {MemoryCategory::Extension, "extension"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<MemoryCategory> = true;
template <>
inline constexpr bool kNameOrNullObjectOnly<MemoryCategory> = true;

// The payload of a mission-work kind, held as its JSON object unchanged: the mission records
// themselves are read and written by the mission code.
template <std::size_t Tag>
struct MissionRecordObject {
  Value object;
  bool operator==(const MissionRecordObject&) const = default;
};
// Reads a mission-work payload as its record (its object or its array form) and gives back the
// record as it writes it. The records live in the mission library, above this model, which
// installs its readers when the kernel starts; until then a payload object is held as it came.
using MissionRecordReader = std::expected<Value, ReadError> (*)(const Value& payload);
struct MissionRecordReaders {
  MissionRecordReader mission = nullptr;
  MissionRecordReader feature = nullptr;
  MissionRecordReader assertion = nullptr;
  MissionRecordReader handoff = nullptr;
};
// Taken before the first node is read; later calls replace the readers as a whole.
void install_mission_record_readers(const MissionRecordReaders& readers);

using MissionPayload = MissionRecordObject<7>;
using FeaturePayload = MissionRecordObject<8>;
using AssertionPayload = MissionRecordObject<9>;
using HandoffPayload = MissionRecordObject<10>;

// A node of a kind the model does not define.
struct ExtensionPayload {
  std::string kind;
  std::uint32_t schema_version = 0;
  Value payload;
  bool operator==(const ExtensionPayload&) const = default;
};
VELMIROS_RECORD(ExtensionPayload, kind, schema_version, payload)
inline RecordRules velmiros_record_rules(const ExtensionPayload*) {
  return {.required = {"kind", "schema_version", "payload"}, .kind = "struct variant"};
}

// The kind of a node with its payload; the index is the kind's position in NodeKind.
using VeskNodeType =
    std::variant<EpisodicNode, SemanticNode, ProceduralNode, PersonaNode, RuntimeStateNode,
                 TrajectoryNode, FailureNode, MissionPayload, FeaturePayload, AssertionPayload,
                 HandoffPayload, ExtensionPayload>;

enum class NodeKind : std::uint8_t {
  Episode,
  Semantic,
  Procedural,
  Persona,
  RuntimeState,
  Trajectory,
  Failure,
  Mission,
  Feature,
  Assertion,
  Handoff,
  Extension
};
template <>
struct EnumNames<NodeKind> {
  static constexpr std::string_view name = "VeskNodeType";
  static constexpr std::array<EnumEntry<NodeKind>, 12> entries{
      {{NodeKind::Episode, "episode", "Episode"},
       {NodeKind::Semantic, "semantic", "Semantic"},
       {NodeKind::Procedural, "procedural", "Procedural"},
       {NodeKind::Persona, "persona", "Persona"},
       {NodeKind::RuntimeState, "runtime_state", "RuntimeState"},
       {NodeKind::Trajectory, "trajectory", "Trajectory"},
       {NodeKind::Failure, "failure", "Failure"},
       {NodeKind::Mission, "mission", "Mission"},
       {NodeKind::Feature, "feature", "Feature"},
       {NodeKind::Assertion, "assertion", "Assertion"},
       {NodeKind::Handoff, "handoff", "Handoff"},
       {NodeKind::Extension, "extension", "Extension"}}};
};

inline NodeKind kind_of(const VeskNodeType& type) {
  return static_cast<NodeKind>(type.index());
}
// "episode", "failure" ...: the tag of the kind object and the stored `node_type` column.
std::string_view kind_tag(NodeKind kind);
// The category a node of this kind takes when it was read without one.
MemoryCategory category_of_kind(NodeKind kind);

// What follows a node kind's tag: the kind object's other entries in their order, or (with
// `entries` empty) the array form, whose elements after the tag are read and whose place its
// errors give.
struct KindRemainder {
  std::optional<Table> entries;
  const Value* array = nullptr;
};
// The reader of each kind, given what follows its tag; the kind reader calls the one whose tag
// it read.
std::expected<VeskNodeType, ReadError> deserialize_episode_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_semantic_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_procedural_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_persona_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_runtime_state_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_trajectory_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_failure_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_mission_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_feature_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_assertion_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_handoff_variant(KindRemainder rest);
std::expected<VeskNodeType, ReadError> deserialize_extension_variant(KindRemainder rest);

template <>
struct Codec<VeskNodeType> {
  static std::expected<VeskNodeType, ReadError> read(const Value& v,
                                                     const velmiros::document::ReadOptions&);
  static Value write(const VeskNodeType& t, const velmiros::document::WriteOptions&);
};

// One outgoing edge.
struct VeskEdge {
  Uuid target_id;
  std::string label;
  bool operator==(const VeskEdge&) const = default;
};
VELMIROS_RECORD(VeskEdge, target_id, label)
inline RecordRules velmiros_record_rules(const VeskEdge*) {
  return {.required = {"target_id", "label"}};
}
template <>
struct Codec<VeskEdge> {
  static std::expected<VeskEdge, ReadError> read(const Value& v,
                                                 const velmiros::document::ReadOptions&);
  static Value write(const VeskEdge& e, const velmiros::document::WriteOptions&);
};

// One node as the system holds it.
struct VeskMemoryNode {
  Uuid id;
  MemoryCategory memory_category = MemoryCategory::Semantic;
  float importance_score = 0.5f;
  std::string agent_id;
  std::optional<std::string> project_id;  // trimmed, never empty
  VeskNodeType node_type;
  std::vector<VeskEdge> edges;
  std::optional<Value> plugin_data;
  bool operator==(const VeskMemoryNode&) const = default;
};

// The form in which a node is read; memory_node_from_wire fills its gaps.
struct VeskMemoryNodeWire {
  Uuid id;
  std::optional<MemoryCategory> memory_category;
  std::optional<float> importance_score;
  std::optional<std::string> agent_id;
  std::optional<std::string> project_id;
  VeskNodeType node_type;
  std::vector<VeskEdge> edges;
  std::optional<Value> plugin_data;
};
VELMIROS_RECORD(VeskMemoryNodeWire, id, memory_category, importance_score, agent_id, project_id,
                node_type, edges, plugin_data)
inline RecordRules velmiros_record_rules(const VeskMemoryNodeWire*) {
  return {.required = {"id", "node_type"}};
}
template <>
struct Codec<VeskMemoryNodeWire> {
  static std::expected<VeskMemoryNodeWire, ReadError> read(const Value& v,
                                                           const velmiros::document::ReadOptions&);
  static Value write(const VeskMemoryNodeWire& w, const velmiros::document::WriteOptions&);
};

// A node read through its wire form and written as memory_node_to_value writes it.
template <>
struct Codec<VeskMemoryNode> {
  static std::expected<VeskMemoryNode, ReadError> read(const Value& v,
                                                       const velmiros::document::ReadOptions&);
  static Value write(const VeskMemoryNode& n, const velmiros::document::WriteOptions&);
};

// The category from the kind when absent, importance 0.5, agent "", the project trimmed of
// white space and dropped when nothing is left.
VeskMemoryNode memory_node_from_wire(VeskMemoryNodeWire wire);

// The node as a document value, keys in written order.
Value memory_node_to_value(const VeskMemoryNode& node);
// The storage form: compact JSON text, keys in written order.
std::string memory_node_to_json(const VeskMemoryNode& node);
// The storage form written into `out` straight from the node; false (with `out` in any state)
// when memory_node_to_json leaves the node's text to the JSON library: a key repeated in a
// JSON value it holds, or text that is not well-formed UTF-8.
bool write_memory_node_json(const VeskMemoryNode& node, std::string& out);
// The in-memory JSON value (objects keep their keys in byte order).
nlohmann::json memory_node_to_json_value(const VeskMemoryNode& node);

// Reads one node from JSON text; only white space may follow it.
std::expected<VeskMemoryNode, ReadError> memory_node_from_json(std::string_view text);
// Reads a node a store holds: as memory_node_from_json, except that a mission-work record that
// does not decode is held as stored instead of failing the node.
std::expected<VeskMemoryNode, ReadError> memory_node_from_stored_json(std::string_view text);
std::expected<VeskMemoryNode, ReadError> memory_node_from_stored_value(const Value& value);
// Reads one node from a parsed value.
std::expected<VeskMemoryNode, ReadError> memory_node_from_value(const Value& value);

// A fresh node with its own random id, importance 0.5, no agent, project, edges or plugin data.
VeskMemoryNode new_persona_node(std::string trait_name, float strength,
                                std::vector<Uuid> learned_from);
VeskMemoryNode new_procedural_node(std::string pattern_name, std::vector<std::string> tool_sequence,
                                   float confidence);
VeskMemoryNode new_compiled_procedural_node(std::string pattern_name,
                                            std::vector<std::uint8_t> compiled_graph);
// A semantic fact; the confidence is kept as given.
VeskMemoryNode new_semantic_node(std::string fact, float confidence, Uuid source_turn_id);

// A failure node of a tool call that ended in an error ("tool_runner:error") and of a failed
// graph validation ("vesk_runtime:graph_validation"), recorded now; the caller sets the owner.
VeskMemoryNode new_tool_error_failure_node(std::string tool_name, std::string message,
                                           std::optional<std::string> session_id,
                                           std::optional<std::string> source_namespace,
                                           std::optional<std::string> source_tool);
VeskMemoryNode new_graph_validation_failure_node(std::string message,
                                                 std::optional<std::string> session_id);

// The first number of the node that no reader could take back (not finite), as its key path
// ("importance_score", "node_type.strength"), or nothing when every number is stored safely.
std::optional<std::string> unstorable_number(const VeskMemoryNode& node);

}  // namespace vesk::memory
