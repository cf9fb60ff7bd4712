// The node envelope, the kind object and the edge record of the memory graph.
#include "vesk/memory/memory_node.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace vesk::memory {

using velmiros::document::ReadOptions;
using velmiros::document::WriteOptions;

std::string_view kind_tag(NodeKind kind) {
  return velmiros::document::written_name(kind);
}

MemoryCategory category_of_kind(NodeKind kind) {
  switch (kind) {
    case NodeKind::Episode:
      return MemoryCategory::Episodic;
    case NodeKind::Semantic:
      return MemoryCategory::Semantic;
    case NodeKind::Procedural:
      return MemoryCategory::Procedural;
    case NodeKind::Persona:
      return MemoryCategory::Persona;
    case NodeKind::RuntimeState:
      return MemoryCategory::RuntimeState;
    case NodeKind::Trajectory:
      return MemoryCategory::Trajectory;
    case NodeKind::Failure:
      return MemoryCategory::Failure;
    case NodeKind::Mission:
      return MemoryCategory::Mission;
    case NodeKind::Feature:
      return MemoryCategory::Feature;
    case NodeKind::Assertion:
      return MemoryCategory::Assertion;
    case NodeKind::Handoff:
      return MemoryCategory::Handoff;
    case NodeKind::Extension:
      return MemoryCategory::Extension;
  }
  return MemoryCategory::Extension;
}

namespace {

// One slot per mission-work kind, in the order of their kinds (7 to 10).
std::array<std::atomic<MissionRecordReader>, 4>& mission_record_readers() {
  static std::array<std::atomic<MissionRecordReader>, 4> readers{};
  return readers;
}

// Set while a node already in a store is read: a mission-work record that no longer decodes is
// held as it was stored, so that the node still reads and the mission code passes over it.
thread_local bool t_reading_stored_node = false;

}  // namespace

void install_mission_record_readers(const MissionRecordReaders& readers) {
  auto& slots = mission_record_readers();
  slots[0].store(readers.mission, std::memory_order_release);
  slots[1].store(readers.feature, std::memory_order_release);
  slots[2].store(readers.assertion, std::memory_order_release);
  slots[3].store(readers.handoff, std::memory_order_release);
}

namespace {

std::string variant_description(NodeKind kind) {
  return "struct variant VeskNodeType::" + std::string(velmiros::document::printed_name(kind));
}

// The payload of kinds 4 to 10, read from the value under the key named like the tag.
template <std::size_t Index>
std::expected<VeskNodeType, ReadError> read_single_payload(const Value& v) {
  using Payload = std::variant_alternative_t<Index, VeskNodeType>;
  if constexpr (requires { Payload::object; }) {
    if (auto reader = mission_record_readers()[Index - 7].load(std::memory_order_acquire)) {
      auto record = reader(v);
      if (record) return VeskNodeType(std::in_place_index<Index>, Payload{std::move(*record)});
      if (!t_reading_stored_node || !v.is_table())
        return std::unexpected(std::move(record.error()));
      return VeskNodeType(std::in_place_index<Index>, Payload{v});
    }
    if (!v.is_table()) {
      static constexpr std::array<std::string_view, 4> kNames{"Mission", "Feature", "Assertion",
                                                              "Handoff"};
      return std::unexpected(
          read_errors::invalid_type(v, "struct " + std::string(kNames[Index - 7])));
    }
    return VeskNodeType(std::in_place_index<Index>, Payload{v});
  } else {
    auto r = Codec<Payload>::read(v, kGraphReading);
    if (!r) return std::unexpected(std::move(r.error()));
    return VeskNodeType(std::in_place_index<Index>, std::move(*r));
  }
}

template <std::size_t Index>
std::expected<VeskNodeType, ReadError> read_flattened(Table&& held) {
  using Payload = std::variant_alternative_t<Index, VeskNodeType>;
  auto r = velmiros::document::read_record<Payload>(Value(std::move(held)), kGraphReading);
  if (!r) return std::unexpected(std::move(r.error()));
  return VeskNodeType(std::in_place_index<Index>, std::move(*r));
}

std::expected<VeskNodeType, ReadError> read_single_by_kind(NodeKind kind, const Value& v) {
  switch (kind) {
    case NodeKind::RuntimeState:
      return read_single_payload<4>(v);
    case NodeKind::Trajectory:
      return read_single_payload<5>(v);
    case NodeKind::Failure:
      return read_single_payload<6>(v);
    case NodeKind::Mission:
      return read_single_payload<7>(v);
    case NodeKind::Feature:
      return read_single_payload<8>(v);
    case NodeKind::Assertion:
      return read_single_payload<9>(v);
    default:
      return read_single_payload<10>(v);
  }
}

// The kind object's entries other than its tag, taken by the read (a copy of a node's whole
// payload per read otherwise).
std::expected<VeskNodeType, ReadError> read_kind_entries(NodeKind kind, Table&& held) {
  switch (kind) {
    case NodeKind::Episode:
      return read_flattened<0>(std::move(held));
    case NodeKind::Semantic:
      return read_flattened<1>(std::move(held));
    case NodeKind::Procedural:
      return read_flattened<2>(std::move(held));
    case NodeKind::Persona:
      return read_flattened<3>(std::move(held));
    case NodeKind::Extension: {
      auto r =
          velmiros::document::read_record<ExtensionPayload>(Value(std::move(held)), kGraphReading);
      if (!r) return std::unexpected(std::move(r.error()));
      return VeskNodeType(std::in_place_index<11>, std::move(*r));
    }
    default:
      break;
  }
  const std::string_view tag = kind_tag(kind);
  const Value* payload = nullptr;
  for (const auto& [key, value] : held) {
    if (key != tag) continue;
    if (payload) {
      ReadError e = read_errors::duplicate_field(tag);
      e.position = value.begin;
      // JSON text is refused at the repeated key, before its value is read.
      e.end_position = value.key_end.known() ? value.key_end : value.end;
      return std::unexpected(std::move(e));
    }
    payload = &value;
  }
  if (!payload) return std::unexpected(read_errors::missing_field(tag));
  auto r = read_single_by_kind(kind, *payload);
  if (!r) return std::unexpected(std::move(r.error().in_key(std::string(tag))));
  return r;
}

// The kinds whose fields stand beside the tag, read from the kind object as it is: none of
// their records has a member written "type", and a record passes over keys it does not know, so
// a read that succeeds gives what the read of the entries without the tag gives. A read that
// fails gives nothing here; the caller reads those entries for the error, whose place in the
// text is that of a table built without the tag.
std::optional<VeskNodeType> read_flattened_in_place(NodeKind kind, const Value& v) {
  const auto read = [&]<std::size_t Index>() -> std::optional<VeskNodeType> {
    using Payload = std::variant_alternative_t<Index, VeskNodeType>;
    auto r = velmiros::document::read_record<Payload>(v, kGraphReading);
    if (!r) return std::nullopt;
    return VeskNodeType(std::in_place_index<Index>, std::move(*r));
  };
  switch (kind) {
    case NodeKind::Episode:
      return read.template operator()<0>();
    case NodeKind::Semantic:
      return read.template operator()<1>();
    case NodeKind::Procedural:
      return read.template operator()<2>();
    case NodeKind::Persona:
      return read.template operator()<3>();
    default:
      return std::nullopt;
  }
}

std::expected<NodeKind, ReadError> read_tag(const Value& v) {
  if (!v.is_string()) return std::unexpected(read_errors::invalid_type(v, "variant identifier"));
  if (auto kind = velmiros::document::parse_written_name<NodeKind>(v.as_string())) return *kind;
  return std::unexpected(
      read_errors::unknown_variant(v.as_string(), velmiros::document::written_names<NodeKind>()));
}

// The array form's elements after its tag (`v` is the whole array, whose place its errors give).
std::expected<VeskNodeType, ReadError> read_kind_elements(NodeKind kind, const Value& v) {
  const auto& elements = v.as_array();
  const std::size_t rest = elements.size() - 1;
  if (static_cast<std::size_t>(kind) < 4)
    return std::unexpected(read_errors::invalid_type(v, variant_description(kind)));
  if (kind == NodeKind::Extension) {
    if (rest < 3)
      return std::unexpected(
          read_errors::invalid_length(rest, variant_description(kind) + " with 3 elements"));
    if (rest > 3)
      return std::unexpected(read_errors::invalid_length(rest, "3 elements in sequence"));
    Array values(elements.begin() + 1, elements.end());
    auto r =
        velmiros::document::read_record<ExtensionPayload>(Value(std::move(values)), kGraphReading);
    if (!r) return std::unexpected(std::move(r.error()));
    return VeskNodeType(std::in_place_index<11>, std::move(*r));
  }
  if (rest == 0)
    return std::unexpected(
        read_errors::invalid_length(0, variant_description(kind) + " with 1 element"));
  if (rest > 1) return std::unexpected(read_errors::invalid_length(rest, "1 element in sequence"));
  return read_single_by_kind(kind, elements[1]);
}

std::expected<VeskNodeType, ReadError> read_remainder(NodeKind kind, KindRemainder&& rest) {
  if (rest.entries) return read_kind_entries(kind, std::move(*rest.entries));
  return read_kind_elements(kind, *rest.array);
}

// The reader of the kind whose tag was read.
std::expected<VeskNodeType, ReadError> deserialize_by_kind(NodeKind kind, KindRemainder&& rest) {
  switch (kind) {
    case NodeKind::Episode:
      return deserialize_episode_variant(std::move(rest));
    case NodeKind::Semantic:
      return deserialize_semantic_variant(std::move(rest));
    case NodeKind::Procedural:
      return deserialize_procedural_variant(std::move(rest));
    case NodeKind::Persona:
      return deserialize_persona_variant(std::move(rest));
    case NodeKind::RuntimeState:
      return deserialize_runtime_state_variant(std::move(rest));
    case NodeKind::Trajectory:
      return deserialize_trajectory_variant(std::move(rest));
    case NodeKind::Failure:
      return deserialize_failure_variant(std::move(rest));
    case NodeKind::Mission:
      return deserialize_mission_variant(std::move(rest));
    case NodeKind::Feature:
      return deserialize_feature_variant(std::move(rest));
    case NodeKind::Assertion:
      return deserialize_assertion_variant(std::move(rest));
    case NodeKind::Handoff:
      return deserialize_handoff_variant(std::move(rest));
    case NodeKind::Extension:
      break;
  }
  return deserialize_extension_variant(std::move(rest));
}

void append_entries(Table& out, Value payload) {
  for (auto& entry : payload.as_table()) out.push_back(std::move(entry));
}

}  // namespace

std::expected<VeskNodeType, ReadError> Codec<VeskNodeType>::read(const Value& v,
                                                                 const ReadOptions&) {
  if (v.is_array()) {
    // The tag is the first element: an empty array has none.
    if (v.as_array().empty()) return std::unexpected(read_errors::missing_field("type"));
    auto kind = read_tag(v.as_array().front());
    if (!kind) return std::unexpected(std::move(kind.error()));
    return deserialize_by_kind(*kind, KindRemainder{.array = &v});
  }
  if (!v.is_table())
    return std::unexpected(read_errors::invalid_type(v, "internally tagged enum VeskNodeType"));
  const Value* tag = nullptr;
  for (const auto& entry : v.as_table()) {
    if (entry.first != "type") continue;
    if (tag) return std::unexpected(read_errors::duplicate_field("type"));
    tag = &entry.second;
  }
  if (!tag) return std::unexpected(read_errors::missing_field("type"));
  auto kind = read_tag(*tag);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (auto read = read_flattened_in_place(*kind, v)) return std::move(*read);
  Table held;
  held.reserve(v.as_table().size());
  for (const auto& entry : v.as_table()) {
    if (entry.first != "type") held.push_back(entry);
  }
  auto read = deserialize_by_kind(*kind, KindRemainder{.entries = std::move(held)});
  // The entries were read as a table of their own, which has no place in the text: a fault of
  // that table as a whole (a missing field) is placed where the kind object ends, as for any
  // record read from text.
  if (!read && !read.error().position.known() && v.end.known()) {
    read.error().position = v.end;
    read.error().end_position = v.end;
  }
  return read;
}

#define VESK_KIND_READER(name, kind)                                \
  std::expected<VeskNodeType, ReadError> name(KindRemainder rest) { \
    return read_remainder(NodeKind::kind, std::move(rest));         \
  }
VESK_KIND_READER(deserialize_episode_variant, Episode)
VESK_KIND_READER(deserialize_semantic_variant, Semantic)
VESK_KIND_READER(deserialize_procedural_variant, Procedural)
VESK_KIND_READER(deserialize_persona_variant, Persona)
VESK_KIND_READER(deserialize_runtime_state_variant, RuntimeState)
VESK_KIND_READER(deserialize_trajectory_variant, Trajectory)
VESK_KIND_READER(deserialize_failure_variant, Failure)
VESK_KIND_READER(deserialize_mission_variant, Mission)
VESK_KIND_READER(deserialize_feature_variant, Feature)
VESK_KIND_READER(deserialize_assertion_variant, Assertion)
VESK_KIND_READER(deserialize_handoff_variant, Handoff)
VESK_KIND_READER(deserialize_extension_variant, Extension)
#undef VESK_KIND_READER

Value Codec<VeskNodeType>::write(const VeskNodeType& t, const WriteOptions&) {
  const NodeKind kind = kind_of(t);
  Table out;
  out.emplace_back("type", Value(kind_tag(kind)));
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, EpisodicNode>) {
          append_entries(out,
                         write_graph_record(payload,
                                            {"trace_event", "user_message", "assistant_response",
                                             "vitals_gate", "vitals_phase", "vitals_trust"},
                                            {"tags"}));
        } else if constexpr (std::is_same_v<P, ProceduralNode>) {
          append_entries(
              out, write_graph_record(payload, {"confidence", "trace_id"}, {"tool_sequence"}));
        } else if constexpr (std::is_same_v<P, SemanticNode> || std::is_same_v<P, PersonaNode> ||
                             std::is_same_v<P, ExtensionPayload>) {
          append_entries(out, write_graph_record(payload));
        } else if constexpr (requires { payload.object; }) {
          out.emplace_back(std::string(kind_tag(kind)), payload.object);
        } else {
          out.emplace_back(std::string(kind_tag(kind)),
                           Codec<P>::write(payload, velmiros::document::kJsonWriting));
        }
      },
      t);
  return Value(std::move(out));
}

std::expected<VeskEdge, ReadError> Codec<VeskEdge>::read(const Value& v, const ReadOptions&) {
  return read_graph_record<VeskEdge>(v);
}
Value Codec<VeskEdge>::write(const VeskEdge& e, const WriteOptions&) {
  return write_graph_record(e);
}

std::expected<VeskMemoryNodeWire, ReadError> Codec<VeskMemoryNodeWire>::read(const Value& v,
                                                                             const ReadOptions&) {
  return read_graph_record<VeskMemoryNodeWire>(v);
}
Value Codec<VeskMemoryNodeWire>::write(const VeskMemoryNodeWire& w, const WriteOptions&) {
  return write_graph_record(
      w, {"memory_category", "importance_score", "agent_id", "project_id", "plugin_data"});
}

namespace {

// A kind's free-form values, each handed to `f`: they are held as the JSON value model holds
// them, so that a node given their keys in another order writes, and compares, as the same node.
template <typename Type, typename F>
void for_each_free_value(Type& type, F&& f) {
  const auto each = [&](auto& value) {
    if (value) f(*value);
  };
  if (auto* episode = std::get_if<EpisodicNode>(&type)) {
    each(episode->trace_event);
  } else if (auto* extension = std::get_if<ExtensionPayload>(&type)) {
    f(extension->payload);
  } else if (auto* trajectory = std::get_if<TrajectoryNode>(&type)) {
    each(trajectory->frame_vars);
    for (auto& step : trajectory->steps) {
      each(step.frame_vars);
      each(step.tool_telemetry);
    }
  }
}

void hold_free_values_in_key_order(VeskNodeType& type) {
  for_each_free_value(type, [](Value& value) { value = keys_in_byte_order(std::move(value)); });
}

// The kind's value, its free-form values in key order as the text writer writes them.
Value kind_value(const VeskNodeType& type) {
  using velmiros::document::kJsonWriting;
  bool held = true;
  for_each_free_value(type, [&](const Value& value) { held = held && held_in_byte_order(value); });
  if (held) return velmiros::document::write_value(type, kJsonWriting);
  VeskNodeType copy = type;
  hold_free_values_in_key_order(copy);
  return velmiros::document::write_value(copy, kJsonWriting);
}

}  // namespace

VeskMemoryNode memory_node_from_wire(VeskMemoryNodeWire wire) {
  VeskMemoryNode node;
  node.id = wire.id;
  node.memory_category = wire.memory_category.value_or(category_of_kind(kind_of(wire.node_type)));
  node.importance_score = wire.importance_score.value_or(0.5f);
  node.agent_id = wire.agent_id.value_or(std::string());
  if (wire.project_id) {
    std::string_view trimmed = velmiros::text::trim_white_space(*wire.project_id);
    if (!trimmed.empty()) node.project_id = std::string(trimmed);
  }
  node.node_type = std::move(wire.node_type);
  node.edges = std::move(wire.edges);
  if (wire.plugin_data) node.plugin_data = keys_in_byte_order(std::move(*wire.plugin_data));
  hold_free_values_in_key_order(node.node_type);
  return node;
}

Value memory_node_to_value(const VeskMemoryNode& node) {
  using velmiros::document::kJsonWriting;
  using velmiros::document::write_value;
  Table out;
  // Room for every member up front; it also keeps GCC 12 at -O2 from a false -Warray-bounds
  // report on the first insertion into an empty table.
  out.reserve(8);
  out.emplace_back("id", write_value(node.id, kJsonWriting));
  out.emplace_back("memory_category", write_value(node.memory_category, kJsonWriting));
  out.emplace_back("importance_score", std::isfinite(node.importance_score)
                                           ? write_value(node.importance_score, kJsonWriting)
                                           : Value());
  out.emplace_back("agent_id", Value(node.agent_id));
  if (node.project_id) out.emplace_back("project_id", Value(*node.project_id));
  out.emplace_back("node_type", kind_value(node.node_type));
  out.emplace_back("edges", write_value(node.edges, kJsonWriting));
  if (node.plugin_data) {
    out.emplace_back("plugin_data", held_in_byte_order(*node.plugin_data)
                                        ? *node.plugin_data
                                        : keys_in_byte_order(*node.plugin_data));
  }
  return Value(std::move(out));
}

std::expected<VeskMemoryNode, ReadError> Codec<VeskMemoryNode>::read(const Value& v,
                                                                     const ReadOptions&) {
  return memory_node_from_value(v);
}
Value Codec<VeskMemoryNode>::write(const VeskMemoryNode& n, const WriteOptions&) {
  return memory_node_to_value(n);
}

namespace {

// The storage text written straight from the node: the same bytes as the compact text of
// memory_node_to_value, without building that value first. Members of types whose written
// value is a single word or number (and those of codecs of their own) are still written
// through their value; strings, lists and optionals are written in place. False for what the
// compact text leaves to the JSON library (see append_compact_text): the caller takes that path.

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// Whether T is written by the document layer's own codec of its form (no codec of the graph's).
template <typename T>
inline constexpr bool kPlainCodec =
    std::is_same_v<velmiros::document::CodecOf<T>, velmiros::document::ValueCodec<T>>;

template <typename T>
bool append_written(std::string& out, const T& field) {
  using velmiros::document::kJsonWriting;
  if constexpr (std::is_same_v<T, std::string> && kPlainCodec<T>) {
    return append_compact_string(out, field);
  } else if constexpr (std::is_same_v<T, Uuid> && kPlainCodec<T>) {
    // An id's text is hex digits and hyphens, which the JSON text neither checks nor escapes.
    out.push_back('"');
    out += velmiros::base::UuidText(field).view();
    out.push_back('"');
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    // The record's free-form members: written as the value model holds them, whatever order
    // a request body gave their keys in.
    return append_free_value_text(out, field);
  } else if constexpr (velmiros::document::detail::is_optional<T>::value && kPlainCodec<T>) {
    if (!field) {
      out += "null";
      return true;
    }
    return append_written(out, *field);
  } else if constexpr (kIsVector<T> && kPlainCodec<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : field) {
      if (!first) out.push_back(',');
      first = false;
      if (!append_written(out, element)) return false;
    }
    out.push_back(']');
    return true;
  } else {
    return append_compact_text(out, velmiros::document::write_value(field, kJsonWriting));
  }
}

// The members of P that its text leaves out when they hold nothing (`absent`: an optional
// without a value, or a null) or an empty list (`empty`): what write_graph_record is told for
// the kind. A kind not named here writes all its members.
template <typename P>
struct LeftOut {
  static constexpr std::array<std::string_view, 0> absent{};
  static constexpr std::array<std::string_view, 0> empty{};
};
template <>
struct LeftOut<EpisodicNode> {
  static constexpr std::array<std::string_view, 6> absent = {"trace_event",        "user_message",
                                                             "assistant_response", "vitals_gate",
                                                             "vitals_phase",       "vitals_trust"};
  static constexpr std::array<std::string_view, 1> empty = {"tags"};
};
template <>
struct LeftOut<ProceduralNode> {
  static constexpr std::array<std::string_view, 2> absent = {"confidence", "trace_id"};
  static constexpr std::array<std::string_view, 1> empty = {"tool_sequence"};
};
template <>
struct LeftOut<TrajectoryNode> {
  static constexpr std::array<std::string_view, 2> absent = {"frame_vars", "fitness_delta"};
  static constexpr std::array<std::string_view, 0> empty{};
};
template <>
struct LeftOut<FailureNode> {
  static constexpr std::array<std::string_view, 2> absent = {"source_namespace", "source_tool"};
  static constexpr std::array<std::string_view, 0> empty{};
};

// A member's key as the record's rules name it, and the text written before its value: a comma,
// the quoted key and a colon (empty for a key that is not UTF-8, which only the JSON library's
// path writes); with whether the text leaves the member out when it holds nothing or an empty
// list.
struct MemberKey {
  std::string_view key;
  std::string written;
  bool absent = false;
  bool empty = false;
};

// The keys of P's members in their order, quoted and looked up in LeftOut<P> once for every
// node written.
template <typename P>
const std::vector<MemberKey>& member_keys() {
  static const std::vector<MemberKey> keys = [] {
    static const RecordRules rules = velmiros::document::record_rules<P>();
    std::vector<MemberKey> out;
    boost::mp11::mp_for_each<velmiros::document::RecordMembers<P>>([&](auto member) {
      MemberKey entry{.key = velmiros::document::detail::key_of(rules, member.name),
                      .written = ","};
      entry.absent = std::ranges::find(LeftOut<P>::absent, entry.key) != LeftOut<P>::absent.end();
      entry.empty = std::ranges::find(LeftOut<P>::empty, entry.key) != LeftOut<P>::empty.end();
      if (append_compact_string(entry.written, entry.key)) {
        entry.written.push_back(':');
      } else {
        entry.written.clear();
      }
      out.push_back(std::move(entry));
    });
    return out;
  }();
  return keys;
}

// The members of a record as write_graph_record(record, absent, empty) writes them with the
// lists of LeftOut<P>, each preceded by a comma (they follow the kind's tag).
template <typename P>
bool append_record_members(std::string& out, const P& record) {
  const std::vector<MemberKey>& keys = member_keys<P>();
  std::size_t index = 0;
  bool written = true;
  boost::mp11::mp_for_each<velmiros::document::RecordMembers<P>>([&](auto member) {
    const MemberKey& member_key = keys[index++];
    if (!written) return;
    using M = std::remove_cvref_t<decltype(record.*member.pointer)>;
    const M& field = record.*member.pointer;
    if (member_key.absent) {
      if constexpr (velmiros::document::detail::is_optional<M>::value) {
        if (!field) return;
        if constexpr (std::is_same_v<typename M::value_type, Value>) {
          if (field->is_null()) return;
        }
      }
    }
    if (member_key.empty) {
      if constexpr (kIsVector<M>) {
        if (field.empty()) return;
      } else {
        // A member of another form: whether it writes an empty list is seen on its value.
        Value value = velmiros::document::write_value(field, velmiros::document::kJsonWriting);
        if (value.is_array() && value.as_array().empty()) return;
        if (member_key.absent && value.is_null()) return;
        out += member_key.written;
        written = !member_key.written.empty() && append_compact_text(out, value);
        return;
      }
    }
    if (member_key.written.empty()) {
      written = false;
      return;
    }
    out += member_key.written;
    written = append_written(out, field);
  });
  return written;
}

// A record as an object of its own, as its codec writes it through write_graph_record.
template <typename P>
bool append_record_object(std::string& out, const P& record) {
  const std::size_t open = out.size();
  out.push_back('{');
  if (!append_record_members(out, record)) return false;
  // Each member came with a comma before it; the first needs none.
  if (out.size() > open + 1) out.erase(open + 1, 1);
  out.push_back('}');
  return true;
}

bool append_kind(std::string& out, const VeskNodeType& type) {
  const NodeKind kind = kind_of(type);
  out += "{\"type\":";
  if (!append_compact_string(out, kind_tag(kind))) return false;
  const bool written = std::visit(
      [&](const auto& payload) -> bool {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, EpisodicNode> || std::is_same_v<P, ProceduralNode> ||
                      std::is_same_v<P, SemanticNode> || std::is_same_v<P, PersonaNode> ||
                      std::is_same_v<P, ExtensionPayload>) {
          return append_record_members(out, payload);
        } else {
          out.push_back(',');
          if (!append_compact_string(out, kind_tag(kind))) return false;
          out.push_back(':');
          if constexpr (std::is_same_v<P, TrajectoryNode> || std::is_same_v<P, FailureNode>) {
            return append_record_object(out, payload);
          } else if constexpr (requires { payload.object; }) {
            return append_compact_text(out, payload.object);
          } else {
            return append_compact_text(out,
                                       Codec<P>::write(payload, velmiros::document::kJsonWriting));
          }
        }
      },
      type);
  out.push_back('}');
  return written;
}

bool append_node(std::string& out, const VeskMemoryNode& node) {
  using velmiros::document::kJsonWriting;
  using velmiros::document::write_value;
  out += "{\"id\":";
  if (!append_written(out, node.id)) return false;
  out += ",\"memory_category\":";
  if (!append_compact_text(out, write_value(node.memory_category, kJsonWriting))) return false;
  out += ",\"importance_score\":";
  if (!append_compact_text(out, std::isfinite(node.importance_score)
                                    ? write_value(node.importance_score, kJsonWriting)
                                    : Value()))
    return false;
  out += ",\"agent_id\":";
  if (!append_compact_string(out, node.agent_id)) return false;
  if (node.project_id) {
    out += ",\"project_id\":";
    if (!append_compact_string(out, *node.project_id)) return false;
  }
  out += ",\"node_type\":";
  if (!append_kind(out, node.node_type)) return false;
  out += ",\"edges\":";
  if (!append_written(out, node.edges)) return false;
  if (node.plugin_data) {
    out += ",\"plugin_data\":";
    if (!append_free_value_text(out, *node.plugin_data)) return false;
  }
  out.push_back('}');
  return true;
}

}  // namespace

bool write_memory_node_json(const VeskMemoryNode& node, std::string& out) {
  out.clear();
  out.reserve(512);
  return append_node(out, node);
}

std::string memory_node_to_json(const VeskMemoryNode& node) {
  std::string out;
  if (write_memory_node_json(node, out)) return out;
  return compact_text(memory_node_to_value(node));
}

namespace {

// Members that hold free-form JSON values, whose numbers are carried as they came.
bool is_free_form(std::string_view key) {
  for (std::string_view k :
       {"plugin_data", "trace_event", "frame_vars", "tool_telemetry", "payload", "mission",
        "feature", "assertion", "handoff", "args_schema"}) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

void widen_floats(Value& value) {
  if (value.kind() == Value::Kind::Float) {
    value = Value(static_cast<double>(static_cast<float>(value.as_float())));
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) widen_floats(element);
  } else if (value.is_table()) {
    for (auto& [key, member] : value.as_table()) {
      if (!is_free_form(key)) widen_floats(member);
    }
  }
}

nlohmann::json memory_node_to_json_value(const VeskMemoryNode& node) {
  Value value = memory_node_to_value(node);
  widen_floats(value);
  return velmiros::document::to_json(value);
}

std::expected<VeskMemoryNode, ReadError> memory_node_from_value(const Value& value) {
  auto wire = read_graph_record<VeskMemoryNodeWire>(value);
  if (!wire) return std::unexpected(std::move(wire.error()));
  return memory_node_from_wire(std::move(*wire));
}

std::expected<VeskMemoryNode, ReadError> memory_node_from_json(std::string_view text) {
  auto value = velmiros::document::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return memory_node_from_value(*value);
}

std::expected<VeskMemoryNode, ReadError> memory_node_from_stored_value(const Value& value) {
  struct StoredRead {
    StoredRead() { t_reading_stored_node = true; }
    ~StoredRead() { t_reading_stored_node = false; }
  } scope;
  return memory_node_from_value(value);
}

std::expected<VeskMemoryNode, ReadError> memory_node_from_stored_json(std::string_view text) {
  auto value = velmiros::document::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return memory_node_from_stored_value(*value);
}

namespace {

VeskMemoryNode fresh_node(MemoryCategory category, VeskNodeType type) {
  VeskMemoryNode node;
  node.id = velmiros::base::new_uuid_v4();
  node.memory_category = category;
  node.importance_score = 0.5f;
  node.node_type = std::move(type);
  return node;
}

}  // namespace

VeskMemoryNode new_persona_node(std::string trait_name, float strength,
                                std::vector<Uuid> learned_from) {
  PersonaNode persona;
  persona.trait_name = std::move(trait_name);
  persona.strength = strength;
  persona.learned_from = std::move(learned_from);
  return fresh_node(MemoryCategory::Persona, std::move(persona));
}

VeskMemoryNode new_procedural_node(std::string pattern_name, std::vector<std::string> tool_sequence,
                                   float confidence) {
  ProceduralNode procedure;
  procedure.pattern_name = std::move(pattern_name);
  procedure.tool_sequence = std::move(tool_sequence);
  const float clamped = std::isnan(confidence) ? 0.0f : std::clamp(confidence, 0.0f, 1.0f);
  procedure.confidence = clamped;
  procedure.fitness = clamped;
  procedure.patch_version = 1;
  procedure.pattern_observation_count = 1;
  procedure.prompt_eligible = false;
  return fresh_node(MemoryCategory::Procedural, std::move(procedure));
}

VeskMemoryNode new_compiled_procedural_node(std::string pattern_name,
                                            std::vector<std::uint8_t> compiled_graph) {
  ProceduralNode procedure;
  procedure.pattern_name = std::move(pattern_name);
  procedure.compiled_graph = std::move(compiled_graph);
  procedure.patch_version = 1;
  procedure.prompt_eligible = true;
  return fresh_node(MemoryCategory::Procedural, std::move(procedure));
}

VeskMemoryNode new_semantic_node(std::string fact, float confidence, Uuid source_turn_id) {
  SemanticNode semantic;
  semantic.fact = std::move(fact);
  semantic.confidence = confidence;
  semantic.source_turn_id = source_turn_id;
  return fresh_node(MemoryCategory::Semantic, std::move(semantic));
}

VeskMemoryNode new_tool_error_failure_node(std::string tool_name, std::string message,
                                           std::optional<std::string> session_id,
                                           std::optional<std::string> source_namespace,
                                           std::optional<std::string> source_tool) {
  return fresh_node(MemoryCategory::Failure,
                    FailureNode{velmiros::base::now_unix_seconds(), "tool_runner:error",
                                std::move(tool_name), std::move(source_namespace),
                                std::move(source_tool), std::move(message), std::move(session_id)});
}

VeskMemoryNode new_graph_validation_failure_node(std::string message,
                                                 std::optional<std::string> session_id) {
  return fresh_node(
      MemoryCategory::Failure,
      FailureNode{velmiros::base::now_unix_seconds(), "vesk_runtime:graph_validation", std::nullopt,
                  std::nullopt, std::nullopt, std::move(message), std::move(session_id)});
}

namespace {

// The path under `node_type` of the first float a reader would refuse as null once written,
// in the order the kind's floats are written; each is looked at where it is, and a path made
// only for the one refused.
std::optional<std::string> first_unstorable_float(const VeskNodeType& type) {
  const auto finite = [](float value) { return std::isfinite(value); };
  return std::visit(
      [&](const auto& p) -> std::optional<std::string> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, EpisodicNode>) {
          if (p.vitals_trust && !finite(*p.vitals_trust)) return "vitals_trust";
        } else if constexpr (std::is_same_v<P, SemanticNode>) {
          if (!finite(p.confidence)) return "confidence";
        } else if constexpr (std::is_same_v<P, ProceduralNode>) {
          if (p.confidence && !finite(*p.confidence)) return "confidence";
          if (!finite(p.success_rate)) return "success_rate";
          if (p.fitness && !finite(*p.fitness)) return "fitness";
        } else if constexpr (std::is_same_v<P, PersonaNode>) {
          if (!finite(p.strength)) return "strength";
          if (!finite(p.strength_floor)) return "strength_floor";
          if (!finite(p.relevance_score)) return "relevance_score";
          for (const auto& event : p.evolution_log) {
            if (!finite(event.delta)) return "evolution_log.delta";
          }
          for (const auto& [axis, score] : p.axis_scores) {
            if (!finite(score)) return "axis_scores." + axis;
          }
        } else if constexpr (std::is_same_v<P, TrajectoryNode>) {
          if (p.fitness_delta && !finite(*p.fitness_delta)) return "trajectory.fitness_delta";
          for (const auto& step : p.steps) {
            if (!step.vitals) continue;
            if (!finite(step.vitals->trust)) return "trajectory.steps.vitals.trust";
            if (!finite(step.vitals->mean_logprob)) return "trajectory.steps.vitals.mean_logprob";
            if (!finite(step.vitals->entropy)) return "trajectory.steps.vitals.entropy";
          }
        }
        return std::nullopt;
      },
      type);
}

}  // namespace

std::optional<std::string> unstorable_number(const VeskMemoryNode& node) {
  if (!std::isfinite(node.importance_score)) return std::string("importance_score");
  if (auto path = first_unstorable_float(node.node_type)) return "node_type." + *path;
  return std::nullopt;
}

}  // namespace vesk::memory
