// The conversion of the inbox's entries: a node in its wire form (whole, or nested under the
// payload's "native_snapshot"), a flat entry of one of five kinds, and an edge entry.
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/graph_memory/inbox_metrics.hpp"
#include "velmiros/runtime/graph_memory/inbox_reader.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/quoted.hpp"
#include "vesk/memory/memory_node.hpp"

namespace velmiros::runtime {

namespace {

namespace vm = vesk::memory;
using document::Value;

// Turns one JSON entry of an agent's inbox into a graph node or an edge. A node entry is tried as
// a complete wire node first, then as one nested in its payload, and last as a flat entry whose
// lower-cased node_type picks a builder. Both the wire path and the flat path check scope tags
// before they hand a node over. The small field readers give nullopt for a missing or mistyped
// field, so each builder chooses its own default. Ids of nodes and edge ends go through the same
// text-to-UUID conversion, which is what lets an edge meet its nodes.
constexpr std::string_view kUnknownId = "unknown";
constexpr std::string_view kScopePrefix = "scope:";
constexpr std::string_view kNativeSnapshot = "native_snapshot";
constexpr float kDefaultFactConfidence = 0.7f;
constexpr float kDefaultTraitStrength = 0.5f;
// The default for a procedural entry without a usable confidence, and the fixed value for a patch
// entry, whose own confidence is not read.
constexpr float kProcedureConfidence = 0.75f;

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::vesk_inbox_reader");
  return log;
}

// Gives null for anything but a table, so find is not called on another kind. The readers below
// take that null as an absent field, which lets calls be nested without checks between them.
const Value* member(const Value& object, std::string_view key) {
  return object.is_table() ? object.find(key) : nullptr;
}

// A number or boolean is not turned into text. An empty string counts as present, so a value_or
// after this call does not replace it; callers that want a default for "" test for it themselves.
std::optional<std::string> text_of(const Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Items that are not strings are dropped and the rest keep their order: ["a", 3, "b"] gives a and
// b. An absent field and an empty array look the same to the caller.
std::vector<std::string> text_list(const Value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& item : value->as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

// Any JSON number as a signed 64-bit integer: fractions cut off, NaN 0, out of range saturated.
std::optional<std::int64_t> whole_of(const Value* value) {
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case Value::Kind::Integer:
      return value->as_integer();
    case Value::Kind::Unsigned:
      // Capped while still unsigned: a value above the signed maximum would turn negative in the
      // cast.
      return static_cast<std::int64_t>(
          std::min<std::uint64_t>(value->as_unsigned(), std::numeric_limits<std::int64_t>::max()));
    case Value::Kind::Float: {
      const double d = value->as_float();
      if (std::isnan(d)) return 0;
      // The bound is 2^63, the first double past the signed range. Both bounds are tested before
      // the cast because converting an out-of-range double is undefined; infinities are caught
      // here too. Inside the range 2.9 gives 2 and -2.9 gives -2.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

// A non-negative whole number, kept in its low 32 bits.
std::optional<std::uint32_t> count_of(const Value* value) {
  if (!value) return std::nullopt;
  if (value->kind() == Value::Kind::Integer && value->as_integer() >= 0) {
    // A larger number wraps instead of being refused: 4294967297 reads as 1. Floats are absent to
    // this reader, even 3.0.
    return static_cast<std::uint32_t>(value->as_integer() & 0xFFFFFFFF);
  }
  if (value->kind() == Value::Kind::Unsigned) {
    return static_cast<std::uint32_t>(value->as_unsigned() & 0xFFFFFFFF);
  }
  return std::nullopt;
}

// A JSON number as a 32-bit float; one beyond the float range reads as absent.
std::optional<float> float_of(const Value* value) {
  if (!value) return std::nullopt;
  double d = 0;
  switch (value->kind()) {
    case Value::Kind::Integer:
      d = static_cast<double>(value->as_integer());
      break;
    case Value::Kind::Unsigned:
      d = static_cast<double>(value->as_unsigned());
      break;
    case Value::Kind::Float:
      d = value->as_float();
      break;
    default:
      return std::nullopt;
  }
  // Tested after the narrowing, since 1e39 is finite as a double but not as a float. NaN reads as
  // absent as well.
  const float f = static_cast<float>(d);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// The whole text must be one decimal number with an optional sign: "+5" gives 5, while "-", "5 "
// and "5.0" give nullopt.
std::optional<std::int64_t> decimal_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // A negative number is built downwards, because the magnitude of the smallest 64-bit integer
    // has no positive counterpart.
    if (negative) {
      // Tested before the multiplication, as signed overflow is undefined. With out at
      // -922337203685477580, a digit 8 still fits and gives the minimum, while a digit 9 makes the
      // bound -922337203685477579 and is refused.
      if (out < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
      out = out * 10 - digit;
    } else {
      if (out > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
      out = out * 10 + digit;
    }
  }
  return out;
}

// The version 5 UUID of a text in the URL namespace.
base::Uuid name_based_uuid(std::string_view text) {
  // A hash of the text alone, so the same id text gives the same UUID in every run and on every
  // import.
  boost::uuids::name_generator_sha1 generate(boost::uuids::ns::url());
  const auto made = generate(text.data(), text.size());
  base::Uuid out;
  std::copy(made.begin(), made.end(), out.bytes.begin());
  return out;
}

// A turn named by the entry, else the name-based one of the entry's id text: an entry whose id
// is a UUID must not name its own node as its turn.
base::Uuid node_uuid(const Value* value, std::string_view fallback) {
  if (auto text = text_of(value)) return inbox_id_to_uuid(*text);
  return name_based_uuid(fallback);
}

// Matches the written names exactly, case included; an unknown name gives nullopt and the caller's
// default applies.
template <typename E>
std::optional<E> enum_of(const Value* value) {
  if (!value) return std::nullopt;
  std::optional<std::string> name;
  if (value->is_string()) name = value->as_string();
  // An enum value may also come as a table with a single member, whose key is the name; the
  // member's value is not looked at.
  if (value->is_table() && value->as_table().size() == 1) name = value->as_table().front().first;
  if (!name) return std::nullopt;
  for (const auto& entry : vm::EnumNames<E>::entries) {
    if (entry.written == *name) return entry.value;
  }
  return std::nullopt;
}

// Tags without the scope prefix do not matter here, and an entry without tags passes. One
// unsupported scope tag is enough to refuse the whole entry.
bool scope_allowed(const std::vector<std::string>& tags) {
  return std::all_of(tags.begin(), tags.end(), [](const std::string& tag) {
    return !tag.starts_with(kScopePrefix) || tag == "scope:agent_private" ||
           tag == "scope:workspace_shared" || tag == "scope:org_shared";
  });
}

// Counts and logs one refused node. checked_wire_node also calls it for a node of another owner,
// so the counter covers more than scope tags.
void skip_for_scope(std::string_view agent_id, std::string_view inbox_id,
                    const std::vector<std::string>& tags) {
  inbox_import_counters().invalid_scope_skipped_total.fetch_add(1);
  logger().warn(
      "inbox: skipped node with unsupported scope tag",
      {{"agent_id", agent_id}, {"inbox_id", inbox_id}, {"tags", text::debug_quoted_list(tags)}});
}

// The common fields of a flat entry, with defaults already filled in by flat_entry_to_node. The
// payload is a table by then, so field() can be asked for any key. The agent_id is the one the
// entry names, else the importing agent's.
struct FlatEntry {
  std::string id;
  std::string kind;
  std::string agent_id;
  std::string label;
  Value payload;
  std::vector<std::string> tags;
  std::int64_t created_at = 0;
  const Value* field(std::string_view key) const { return member(payload, key); }
};

vm::VeskMemoryNode episode_node(const FlatEntry& e) {
  vm::EpisodicNode episode;
  episode.turn_id = node_uuid(e.field("turn_id"), e.id);
  std::optional<std::int64_t> timestamp = whole_of(e.field("timestamp"));
  // The time may be a number or decimal text. Text that does not parse resets the value to
  // nullopt, so the entry's created_at is used.
  if (auto text = text_of(e.field("timestamp"))) timestamp = decimal_of(*text);
  episode.timestamp = timestamp.value_or(e.created_at);
  // The choice depends on presence, not content: an empty "tool_calls" array still keeps "tools"
  // from being read.
  episode.tool_calls =
      e.field("tool_calls") ? text_list(e.field("tool_calls")) : text_list(e.field("tools"));
  // Starts as a copy of the calls and is replaced further down only by a non-empty "tools_invoked"
  // list.
  episode.tools_invoked = episode.tool_calls;
  episode.delegation_to = text_of(e.field("delegation_to"));
  if (const auto* trace = e.field("trace_event")) episode.trace_event = *trace;
  episode.tags = e.tags;
  episode.turn_index = count_of(e.field("turn_index")).value_or(0);
  episode.user_message_tokens = count_of(e.field("user_message_tokens")).value_or(0);
  episode.assistant_response_tokens = count_of(e.field("assistant_response_tokens")).value_or(0);
  episode.persona_signals_emitted = text_list(e.field("persona_signals_emitted"));
  const auto* flagged = e.field("flagged");
  // Only a JSON true sets the flag; 1 or "true" leaves it off. The kind is tested before as_bool
  // is called.
  episode.flagged = flagged && flagged->kind() == Value::Kind::Boolean && flagged->as_bool();
  episode.conversation_id = text_of(e.field("conversation_id")).value_or("");
  episode.follows_episode_id = text_of(e.field("follows_episode_id"));
  episode.user_message = text_of(e.field("user_message"));
  episode.assistant_response = text_of(e.field("assistant_response"));
  if (auto invoked = text_list(e.field("tools_invoked")); !invoked.empty()) {
    episode.tools_invoked = std::move(invoked);
  }
  episode.vitals_gate = text_of(e.field("vitals_gate"));
  episode.vitals_phase = text_of(e.field("vitals_phase"));
  episode.vitals_trust = float_of(e.field("vitals_trust"));
  return vm::VeskMemoryNode{.memory_category = vm::MemoryCategory::Episodic,
                            .node_type = std::move(episode)};
}

vm::VeskMemoryNode semantic_node(const FlatEntry& e) {
  vm::SemanticNode fact;
  auto text = text_of(e.field("fact")).value_or("");
  // An empty fact falls back to the label, then to a text made from the id, so the node does not
  // end up with an empty fact.
  if (text.empty()) text = e.label.empty() ? "(inbox semantic " + e.id + ")" : e.label;
  fact.fact = std::move(text);
  fact.confidence = float_of(e.field("confidence")).value_or(kDefaultFactConfidence);
  fact.source_turn_id = node_uuid(e.field("source_turn_id"), e.id);
  fact.tags = e.tags;
  fact.source_episode_id = text_of(e.field("source_episode_id")).value_or("");
  return vm::VeskMemoryNode{.memory_category = vm::MemoryCategory::Semantic,
                            .node_type = std::move(fact)};
}

vm::VeskMemoryNode persona_node(const FlatEntry& e) {
  // "persona:curious" gives the trait "curious"; the 8 is the length of the prefix. A "trait_name"
  // in the payload wins over the label.
  std::string trait = e.label.starts_with("persona:") ? e.label.substr(8) : e.label;
  if (auto named = text_of(e.field("trait_name"))) trait = *named;
  std::vector<base::Uuid> learned;
  for (const auto& id : text_list(e.field("learned_from"))) {
    // Only texts that parse as UUIDs are kept. Unlike a turn id, other text is not hashed into
    // one.
    if (auto uuid = base::parse_uuid_any_form(id)) learned.push_back(*uuid);
  }
  auto node = vm::new_persona_node(std::move(trait),
                                   float_of(e.field("strength")).value_or(kDefaultTraitStrength),
                                   std::move(learned));
  // The reference points into node, so the fields set through it are part of what is returned.
  // std::get throws if the node holds another kind.
  auto& persona = std::get<vm::PersonaNode>(node.node_type);
  persona.agent_id = e.agent_id;
  persona.source =
      enum_of<vm::PersonaSource>(e.field("source")).value_or(vm::PersonaSource::Evolved);
  return node;
}

vm::VeskMemoryNode procedural_node(const FlatEntry& e) {
  auto node = vm::new_procedural_node(
      text_of(e.field("pattern_name")).value_or(e.label), text_list(e.field("tool_sequence")),
      float_of(e.field("confidence")).value_or(kProcedureConfidence));
  auto& procedure = std::get<vm::ProceduralNode>(node.node_type);
  if (const auto* bytes = e.field("compiled_graph"); bytes && bytes->is_array()) {
    for (const auto& item : bytes->as_array()) {
      const auto value = count_of(&item);
      // Each array item stands for one byte. 300 or a string is left out, and the bytes after it
      // close up: [1, 300, 2] gives 1 and 2.
      if (value && *value <= 255 && item.kind() != Value::Kind::Float) {
        procedure.compiled_graph.push_back(static_cast<std::uint8_t>(*value));
      }
    }
  }
  procedure.procedure_type = enum_of<vm::ProcedureType>(e.field("procedure_type"))
                                 .value_or(vm::ProcedureType::ToolSequence);
  procedure.label = text_of(e.field("label")).value_or("");
  procedure.trace_id = text_of(e.field("trace_id"));
  procedure.patch_version = count_of(e.field("patch_version")).value_or(1);
  return node;
}

vm::VeskMemoryNode patch_node(const FlatEntry& e, std::string_view agent_id) {
  // The name comes from "pattern_name", then "label_name", then the entry's label, with an empty
  // text treated as missing. procedural_node differs: there an empty "pattern_name" is kept.
  auto name = text_of(e.field("pattern_name")).value_or("");
  if (name.empty()) name = text_of(e.field("label_name")).value_or("");
  if (name.empty()) name = e.label;
  // The source episode ids go into the argument that procedural_node fills with the tool sequence.
  auto node = vm::new_procedural_node(std::move(name), text_list(e.field("source_episode_ids")),
                                      kProcedureConfidence);
  auto& procedure = std::get<vm::ProceduralNode>(node.node_type);
  const auto version = count_of(e.field("patch_version")).value_or(1);
  // Patch versions start at 1 here: both a missing version and a 0 become 1.
  procedure.patch_version = version == 0 ? 1 : version;
  procedure.label = text_of(e.field("label_name")).value_or("");
  const auto* retired_at = e.field("retired_at");
  // Any value other than null marks the patch as retired; the value itself is not stored.
  procedure.retired = retired_at && !retired_at->is_null();
  // The parent patch is kept in trace_id. An empty parent leaves trace_id unset instead of storing
  // "".
  if (auto parent = text_of(e.field("parent_patch_id")); parent && !parent->empty()) {
    procedure.trace_id = *parent;
  }
  logger().debug(
      "inbox: importing patch node as procedural",
      {{"agent_id", agent_id}, {"inbox_id", e.id}, {"patch_version", procedure.patch_version}});
  return node;
}

std::optional<vm::VeskMemoryNode> flat_entry_to_node(const Value& entry,
                                                     std::string_view agent_id) {
  FlatEntry e;
  e.id = text_of(member(entry, "id")).value_or(std::string(kUnknownId));
  e.kind = text::to_ascii_lower(text_of(member(entry, "node_type")).value_or(""));
  e.agent_id = text_of(member(entry, "agent_id")).value_or(std::string(agent_id));
  e.label = text_of(member(entry, "label")).value_or("");
  if (const auto* payload = member(entry, "payload"); payload && payload->is_table()) {
    e.payload = *payload;
  } else {
    // A missing or mistyped payload becomes an empty table, so the builders run on their defaults
    // instead of failing.
    e.payload = Value(document::Table{});
  }
  e.tags = text_list(member(entry, "tags"));
  // Checked before a builder runs, so a refused entry costs no node and gives only the warning and
  // the count.
  if (!scope_allowed(e.tags)) {
    skip_for_scope(agent_id, e.id, e.tags);
    return std::nullopt;
  }
  e.created_at = whole_of(member(entry, "created_at")).value_or(0);
  std::optional<vm::VeskMemoryNode> node;
  if (e.kind == "episode" || e.kind == "episodic") {
    node = episode_node(e);
  } else if (e.kind == "semantic") {
    node = semantic_node(e);
  } else if (e.kind == "persona") {
    node = persona_node(e);
  } else if (e.kind == "procedural") {
    node = procedural_node(e);
  } else if (e.kind == "patch") {
    node = patch_node(e, agent_id);
  } else {
    logger().warn("inbox: unknown node_type — skipped",
                  {{"agent_id", agent_id}, {"inbox_id", e.id}, {"node_type", e.kind}});
    return std::nullopt;
  }
  // Set after the builder, so these values replace whatever it left. The owner is the importing
  // agent, even when the entry names another one.
  node->id = inbox_id_to_uuid(e.id);
  node->agent_id = std::string(agent_id);
  node->importance_score = 0.5f;
  // Derived from the kind actually held, so category and content cannot disagree whichever builder
  // ran.
  node->memory_category = vm::category_of_kind(vm::kind_of(node->node_type));
  return node;
}

// Tags are read from episodes and facts only. The other kinds give an empty list, which
// scope_allowed accepts.
std::vector<std::string> node_tags(const vm::VeskMemoryNode& node) {
  if (const auto* episode = std::get_if<vm::EpisodicNode>(&node.node_type)) return episode->tags;
  if (const auto* fact = std::get_if<vm::SemanticNode>(&node.node_type)) return fact->tags;
  return {};
}

// A node in its wire form is the agent's to take only as a flat entry would be: one of the
// four kinds an inbox may hand over, owned by this agent, with allowed scope tags. A node of
// another agent, or the runtime's own state, must never enter this agent's graph from a file.
std::optional<vm::VeskMemoryNode> checked_wire_node(vm::VeskMemoryNode node,
                                                    std::string_view agent_id) {
  const auto id = base::to_string(node.id);
  const auto kind = vm::kind_of(node.node_type);
  if (kind != vm::NodeKind::Episode && kind != vm::NodeKind::Semantic &&
      kind != vm::NodeKind::Procedural && kind != vm::NodeKind::Persona) {
    logger().warn("inbox: unknown node_type — skipped",
                  {{"agent_id", agent_id}, {"inbox_id", id}, {"node_type", vm::kind_tag(kind)}});
    return std::nullopt;
  }
  const auto tags = node_tags(node);
  if (!scope_allowed(tags)) {
    skip_for_scope(agent_id, id, tags);
    return std::nullopt;
  }
  // A node without an owner is adopted by the importing agent. This must come before the
  // comparison below, which would otherwise refuse it.
  if (node.agent_id.empty()) node.agent_id = std::string(agent_id);
  if (node.agent_id != agent_id) {
    // The foreign owner is reported in the place of the tags, as "agent:" and its id.
    skip_for_scope(agent_id, id, {"agent:" + node.agent_id});
    return std::nullopt;
  }
  return node;
}

}  // namespace

// A text that already is a UUID keeps its value; any other is hashed. Nodes and edges must both
// use this function, or an edge naming "fact-1" would not point at the node imported under
// "fact-1".
base::Uuid inbox_id_to_uuid(std::string_view id) {
  if (auto uuid = base::parse_uuid_any_form(id)) return *uuid;
  return name_based_uuid(id);
}

std::optional<vesk::memory::VeskMemoryNode> inbox_entry_to_node(const document::Value& entry,
                                                                std::string_view agent_id) {
  if (auto wire = vm::memory_node_from_value(entry)) {
    // Once the entry reads as a wire node, the answer of the check is final: a refused node is not
    // tried again as a flat entry.
    return checked_wire_node(std::move(*wire), agent_id);
  }
  if (!entry.is_table()) return std::nullopt;
  if (const auto* payload = member(entry, "payload"); payload && payload->is_table()) {
    if (const auto* nested = payload->find(kNativeSnapshot)) {
      // A snapshot that does not read as a node is passed over, and the entry is converted from
      // its flat fields.
      if (auto wire = vm::memory_node_from_value(*nested)) {
        return checked_wire_node(std::move(*wire), agent_id);
      }
    }
  }
  return flat_entry_to_node(entry, agent_id);
}

std::optional<vesk::memory::SnapshotEdge> inbox_entry_to_edge(const document::Value& entry) {
  if (!entry.is_table()) return std::nullopt;
  // The second key is used when the first is missing or not a string, so a number under "src"
  // still lets "source_id" count.
  const auto first_text = [&](std::string_view a, std::string_view b) {
    auto found = text_of(member(entry, a));
    return found ? found : text_of(member(entry, b));
  };
  const auto source = first_text("src", "source_id");
  const auto target = first_text("dst", "target_id");
  // An edge needs both ends. Every other field has a default.
  if (!source || !target) return std::nullopt;
  vm::SnapshotEdge edge;
  edge.source_id = inbox_id_to_uuid(*source);
  edge.target_id = inbox_id_to_uuid(*target);
  edge.edge_type = first_text("edge_type", "label").value_or("references");
  // A "confidence" that is present shuts out "weight" even when it is no usable number: "high"
  // with a weight of 0.2 gives 1.0.
  if (const auto* confidence = member(entry, "confidence")) {
    edge.weight = float_of(confidence).value_or(1.0f);
  } else {
    edge.weight = float_of(member(entry, "weight")).value_or(1.0f);
  }
  if (const auto* meta = member(entry, "meta")) edge.metadata = *meta;
  return edge;
}

}  // namespace velmiros::runtime
