// Labels, properties and explanations of graph nodes for the dashboard's graph view.
#include "node_projection.hpp"

#include <fmt/format.h>
#include <cmath>
#include <type_traits>

#include "velmiros/base/uuid.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/memory/node_payloads.hpp"

namespace velmiros::api::graph_view {
namespace vm = vesk::memory;
using Json = nlohmann::json;

namespace {

// Turns one stored graph node into what the dashboard draws: a short label with a JSON bag of
// properties, and a longer explanation of what the node records and why. Two entry points at the
// end visit the node's payload variant; one dispatches to a project overload, the other to an
// explain overload, chosen by payload type. Those overloads share the small text and number
// helpers at the top, which settle how missing text, unknown enum values and non-finite floats
// appear. Nothing is kept between calls, so each result depends on the arguments alone.
std::string cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The limit counts bytes, so the cut moves back to a character boundary and the result can be
  // shorter than max: with max 80 and a three-byte character starting at byte 79, 79 bytes remain.
  // No ellipsis marks the cut.
  return std::string(text.substr(0, text::floor_char_boundary(text, max)));
}

// The first eight hex digits of the id.
std::string short_id(const vm::Uuid& id) {
  std::string out;
  for (char c : base::to_string(id)) {
    if (c == '-') continue;
    out += c;
    // Counts the characters kept, so a skipped hyphen doesn't use up one of the eight.
    if (out.size() == 8) break;
  }
  return out;
}

// Missing key, non-string value and non-table object all give an empty string, so callers can't
// tell these from text that is stored empty. The table check comes first so that find is called on
// tables only.
std::string object_text(const vm::Value& object, std::string_view key) {
  const vm::Value* v = object.is_table() ? object.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// A state stored by its wire name ("awaiting_input") as the variant's name ("AwaitingInput").
std::string camel_state(const vm::Value& object, std::string_view key) {
  std::string out;
  // Starts true so the first letter is raised too. An underscore is dropped and sets it again, so
  // doubled or trailing underscores leave no trace: "a__b" becomes "AB".
  bool upper = true;
  for (char c : object_text(object, key)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast to unsigned char first.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// Absent text becomes JSON null while present but empty text stays "", so a reader of the JSON can
// tell the two apart.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// An absent value and a stored NaN or infinity both come out as null.
Json optional_float(const std::optional<float>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item except the first, so one item has none and an empty
    // list gives an empty string.
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// For text shown to people, where a non-finite number still needs a word; JSON number fields go
// through finite_or_null instead. For example, 0.756 becomes "0.76".
std::string two_decimals(float value) {
  // NaN is tested first and loses its sign here; the sign test on the next line is meant for
  // infinities only.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.2f}", value);
}

// An absent tool name and an empty one both become a dash, so sentences built from it never have a
// gap.
std::string failure_tool(const vm::FailureNode& failure) {
  return failure.tool_name && !failure.tool_name->empty() ? *failure.tool_name : "—";
}

// Linear search of the enum's name table; the first entry with the value wins. A value the table
// doesn't list gives null rather than an error, so a new enumerator needs its entry there to show
// up by name.
template <class E>
Json wire_name(E value) {
  for (const auto& entry : vm::EnumNames<E>::entries) {
    if (entry.value == value) return std::string(entry.written);
  }
  return nullptr;
}

}  // namespace

Json finite_or_null(float value) {
  // JSON has no notation for NaN or infinity, so they are sent as null.
  if (!std::isfinite(value)) return nullptr;
  // Widening to double is exact but exposes the float's rounding: 0.1f is written as about
  // 0.10000000149.
  return static_cast<double>(value);
}

Json persona_source_to_json(vm::PersonaSource source) {
  return wire_name(source);
}
Json persona_layer_to_json(vm::PersonaLayer layer) {
  return wire_name(layer);
}
Json procedure_type_to_json(vm::ProcedureType type) {
  return wire_name(type);
}

namespace {

// The label and properties of each kind of node, beside the fields every view has.
struct ViewParts {
  GraphNodeView& view;
  // Bound to view.meta by build_node_view, so writing here fills the same view as the field above.
  // All three members are references and must not outlive the objects they name.
  Json& meta;
  const vm::Uuid& id;
};

void project(const vm::EpisodicNode& p, ViewParts& out) {
  std::string label;
  if (p.delegation_to) label = "Delegated to " + *p.delegation_to + " · ";
  // Tool names stand in for a title, and the short id is used only when no tool ran. With
  // delegation to "ops" and tools "search" and "read" the label is "Delegated to ops · search,
  // read".
  label += p.tool_calls.empty() ? "Episode " + short_id(out.id) : joined(p.tool_calls, ", ");
  // Applied after the delegation prefix is added, so the prefix counts towards the 60. The
  // ellipsis comes on top of the 60 that are kept.
  if (text::utf8_length(label) > 60) label = std::string(text::utf8_prefix(label, 60)) + "…";
  out.view.label = std::move(label);
  out.view.vitals_gate = p.vitals_gate;
  out.view.vitals_phase = p.vitals_phase;
  out.view.vitals_trust = p.vitals_trust;
  out.meta["turn_id"] = base::to_string(p.turn_id);
  out.meta["tool_calls"] = p.tool_calls;
  out.meta["delegation_to"] = optional_text(p.delegation_to);
  out.meta["persona_signals_emitted"] = p.persona_signals_emitted;
  out.meta["tags"] = p.tags;
  out.meta["conversation_id"] = p.conversation_id;
  out.meta["follows_episode_id"] = optional_text(p.follows_episode_id);
}

void project(const vm::SemanticNode& p, ViewParts& out) {
  // The whole fact is the label, with no cut at this point; the explanation limits the same text
  // to 200 bytes.
  out.view.label = p.fact.empty() ? "Fact " + short_id(out.id) : p.fact;
  out.meta["fact"] = p.fact;
  out.meta["confidence"] = finite_or_null(p.confidence);
  out.meta["topic_cluster"] = optional_text(p.topic_cluster);
  out.meta["source_episode_id"] = p.source_episode_id;
  out.meta["recurrence_count"] = p.recurrence_count;
  out.meta["reference_count"] = p.reference_count;
  out.meta["last_referenced_at"] = p.last_referenced_at;
  out.meta["contradiction_ids"] = p.contradiction_ids;
  out.meta["tags"] = p.tags;
}

void project(const vm::ProceduralNode& p, ViewParts& out) {
  out.view.label = p.pattern_name.empty() ? "Pattern " + short_id(out.id) : p.pattern_name;
  out.meta["pattern_name"] = p.pattern_name;
  out.meta["tool_sequence"] = p.tool_sequence;
  out.meta["confidence"] = optional_float(p.confidence);
  out.meta["success_rate"] = finite_or_null(p.success_rate);
  out.meta["fitness"] = optional_float(p.fitness);
  out.meta["retired"] = p.retired;
  out.meta["patch_version"] = p.patch_version;
  out.meta["procedure_type"] = procedure_type_to_json(p.procedure_type);
  out.meta["trace_id"] = optional_text(p.trace_id);
}

void project(const vm::PersonaNode& p, ViewParts& out) {
  out.view.label = p.trait_name + " (" + two_decimals(p.strength) + ")";
  out.view.strength = p.strength;
  out.meta["trait_name"] = p.trait_name;
  out.meta["strength"] = finite_or_null(p.strength);
  out.meta["source"] = persona_source_to_json(p.source);
  out.meta["dominant_axes"] = p.dominant_axes;
  out.meta["layer"] = persona_layer_to_json(p.layer);
  out.meta["evolution_cycle"] = p.evolution_cycle;
  out.meta["last_evolved"] = p.last_evolved;
  out.meta["provenance_episode_ids"] = p.provenance_episode_ids;
  // Only the number of log entries is sent, not the entries themselves.
  out.meta["evolution_log_entries"] = p.evolution_log.size();
}

void project(const vm::RuntimeStateNode& p, ViewParts& out) {
  out.view.label = "Runtime state · turns " + std::to_string(p.turn_count) + " · last extract " +
                   std::to_string(p.last_extraction_at_turn);
  out.meta["turn_count"] = p.turn_count;
  out.meta["last_extraction_at_turn"] = p.last_extraction_at_turn;
}

void project(const vm::TrajectoryNode& p, ViewParts& out) {
  // Copied into a string of its own because both the label and the outcome property use it.
  const std::string outcome(vm::trajectory_outcome_display(p.outcome));
  out.view.label = "Trajectory · " + outcome + " · " + std::to_string(p.steps.size()) + " steps";
  out.meta["episode_id"] = base::to_string(p.episode_id);
  out.meta["recorded_at"] = p.recorded_at;
  out.meta["session_id"] = p.session_id;
  out.meta["project_id"] = optional_text(p.project_id);
  out.meta["vesk_source_hash"] = optional_text(p.vesk_source_hash);
  out.meta["outcome"] = outcome;
  out.meta["step_count"] = p.steps.size();
  out.meta["duration_ms"] = p.duration_ms;
}

void project(const vm::FailureNode& p, ViewParts& out) {
  // Only the message is limited, to 80 bytes; the source is added whole, so the label can be
  // longer than that.
  out.view.label = "Failure · " + p.source + " · " + cut_bytes(p.message, 80);
  out.meta["source"] = p.source;
  // The dash stands in for a missing name here, whereas the explanation's evidence keeps null or
  // the empty text as stored.
  out.meta["tool_name"] = failure_tool(p);
  out.meta["recorded_at"] = p.recorded_at;
  out.meta["session_id"] = optional_text(p.session_id);
}

void project(const vm::MissionPayload& p, ViewParts& out) {
  // Mission, feature, assertion and handoff payloads are read by key from a generic object, so a
  // misspelt or absent key doesn't fail: the label just ends after the separator.
  out.view.label = "Mission · " + cut_bytes(object_text(p.object, "objective_md"), 80);
  out.meta["mission_id"] = object_text(p.object, "mission_id");
  // The stored wire form is converted, so clients see "InProgress" for "in_progress"; a missing
  // state gives an empty string.
  out.meta["state"] = camel_state(p.object, "state");
}

void project(const vm::FeaturePayload& p, ViewParts& out) {
  out.view.label = "Feature · " + cut_bytes(object_text(p.object, "description"), 80);
  out.meta["feature_id"] = object_text(p.object, "feature_id");
  out.meta["status"] = camel_state(p.object, "status");
}

void project(const vm::AssertionPayload& p, ViewParts& out) {
  out.view.label = "Assertion · " + cut_bytes(object_text(p.object, "description"), 80);
  out.meta["assertion_id"] = object_text(p.object, "assertion_id");
  out.meta["state"] = camel_state(p.object, "state");
}

void project(const vm::HandoffPayload& p, ViewParts& out) {
  out.view.label = "Handoff · " + object_text(p.object, "feature_id");
  out.meta["feature_id"] = object_text(p.object, "feature_id");
}

void project(const vm::ExtensionPayload& p, ViewParts& out) {
  out.view.label = "Extension · " + p.kind;
  out.meta["kind"] = p.kind;
}

// What a node of each kind records, why the graph keeps it, and the fields that show it.
struct Explanation {
  std::string what;
  std::string why;
  // Starting as an object means an overload that adds no field would still yield {} instead of
  // null.
  Json evidence = Json::object();
};

Explanation explain(const vm::EpisodicNode& p) {
  Explanation e;
  e.what = p.delegation_to ? "Delegation episode: this turn routed work to another agent."
                           : "Conversation turn stored as an episode (tools + trace metadata).";
  e.why =
      "Episodic nodes anchor time-ordered memory and link to facts, patterns, and persona "
      "updates.";
  e.evidence["turn_id"] = base::to_string(p.turn_id);
  e.evidence["tool_calls"] = p.tool_calls;
  e.evidence["delegation_to"] = optional_text(p.delegation_to);
  e.evidence["follows_episode_id"] = optional_text(p.follows_episode_id);
  e.evidence["tags"] = p.tags;
  return e;
}

Explanation explain(const vm::SemanticNode& p) {
  Explanation e;
  e.what = p.fact.empty() ? "Semantic fact node (empty text in store)."
                          : "Semantic fact stored: " + cut_bytes(p.fact, 200);
  // A count of 0 or 1 reads as plain extraction; from 2 upwards the fact is described as
  // reinforced.
  e.why = p.recurrence_count >= 2
              ? "This fact was reinforced by repeated extraction (recurrence)."
              : "Extracted from conversation / graph signals for long-horizon recall.";
  e.evidence["confidence"] = finite_or_null(p.confidence);
  e.evidence["recurrence_count"] = p.recurrence_count;
  e.evidence["source_episode_id"] = p.source_episode_id;
  e.evidence["topic_cluster"] = optional_text(p.topic_cluster);
  return e;
}

Explanation explain(const vm::ProceduralNode& p) {
  Explanation e;
  // Tools are joined in stored order, as in "search → read"; with an empty sequence the sentence
  // ends after the colon.
  const std::string tools = joined(p.tool_sequence, " → ");
  e.what = p.pattern_name.empty() ? "Procedural pattern (tools): " + tools
                                  : "Procedural pattern “" + p.pattern_name + "”: " + tools;
  e.why =
      "Tool-sequence patterns are learned so similar workflows can be recalled or "
      "reinforced.";
  e.evidence["confidence"] = optional_float(p.confidence);
  e.evidence["success_rate"] = finite_or_null(p.success_rate);
  e.evidence["procedure_type"] = procedure_type_to_json(p.procedure_type);
  e.evidence["trace_id"] = optional_text(p.trace_id);
  return e;
}

Explanation explain(const vm::PersonaNode& p) {
  Explanation e;
  e.what = "Persona trait “" + p.trait_name + "” at strength " + two_decimals(p.strength) + ".";
  // Cycle 0 is taken as a trait no evolution pass has touched; any other value picks the evolution
  // wording.
  e.why = p.evolution_cycle != 0
              ? "Updated by the persona / graph evolution pass (soft axes + trait strength)."
              : "Persona row used for prompt-time recall and long-horizon adaptation.";
  e.evidence["source"] = persona_source_to_json(p.source);
  e.evidence["layer"] = persona_layer_to_json(p.layer);
  e.evidence["dominant_axes"] = p.dominant_axes;
  e.evidence["evolution_cycle"] = p.evolution_cycle;
  e.evidence["last_evolved"] = p.last_evolved;
  e.evidence["provenance_episode_ids"] = p.provenance_episode_ids;
  return e;
}

Explanation explain(const vm::RuntimeStateNode& p) {
  Explanation e;
  e.what = "Runtime graph state snapshot (turns " + std::to_string(p.turn_count) +
           ", last extract " + std::to_string(p.last_extraction_at_turn) + ").";
  e.why = "Tracks extractor cadence and last evolution cycle for this agent.";
  e.evidence["turn_count"] = p.turn_count;
  e.evidence["last_extraction_at_turn"] = p.last_extraction_at_turn;
  return e;
}

Explanation explain(const vm::TrajectoryNode& p) {
  Explanation e;
  e.what = "Execution trajectory (" + std::string(vm::trajectory_outcome_display(p.outcome)) +
           ") with " + std::to_string(p.steps.size()) + " steps linked to episode " +
           base::to_string(p.episode_id) + ".";
  e.why =
      "Stores ordered tool/adapter steps for trajectory-based learning and dashboard "
      "inspection.";
  // Made an array explicitly so that a trajectory without steps shows [] rather than null.
  Json preview = Json::array();
  // At most eight step ids are listed: 12 steps give indexes 0 to 7, and 3 steps give all three.
  // The full count is in the sentence above.
  for (std::size_t i = 0; i < p.steps.size() && i < 8; ++i) preview.push_back(p.steps[i].step_id);
  e.evidence["episode_id"] = base::to_string(p.episode_id);
  e.evidence["recorded_at"] = p.recorded_at;
  e.evidence["session_id"] = p.session_id;
  e.evidence["project_id"] = optional_text(p.project_id);
  e.evidence["vesk_source_hash"] = optional_text(p.vesk_source_hash);
  e.evidence["duration_ms"] = p.duration_ms;
  e.evidence["steps_preview"] = std::move(preview);
  return e;
}

Explanation explain(const vm::FailureNode& p) {
  Explanation e;
  e.what = "Recorded failure (" + p.source + ") for tool " + failure_tool(p) + ": " +
           cut_bytes(p.message, 200);
  e.why =
      "Typed failures support operator search, dashboards, and avoiding repeated "
      "dead-end tool paths.";
  e.evidence["source"] = p.source;
  e.evidence["tool_name"] = optional_text(p.tool_name);
  e.evidence["recorded_at"] = p.recorded_at;
  e.evidence["session_id"] = optional_text(p.session_id);
  return e;
}

Explanation explain(const vm::MissionPayload& p) {
  Explanation e;
  e.what = "Mission " + object_text(p.object, "mission_id") + " in state " +
           camel_state(p.object, "state");
  e.why = "Mission nodes anchor long-running orchestrator objectives.";
  // The objective is limited to 200 bytes here, while feature and assertion descriptions are sent
  // whole.
  e.evidence["objective_preview"] = cut_bytes(object_text(p.object, "objective_md"), 200);
  return e;
}

Explanation explain(const vm::FeaturePayload& p) {
  Explanation e;
  e.what = "Feature " + object_text(p.object, "feature_id") + " (" +
           camel_state(p.object, "status") + ")";
  e.why = "Feature nodes are DAG work items within a mission.";
  e.evidence["description"] = object_text(p.object, "description");
  return e;
}

Explanation explain(const vm::AssertionPayload& p) {
  Explanation e;
  e.what = "Assertion " + object_text(p.object, "assertion_id") + " (" +
           camel_state(p.object, "state") + ")";
  e.why = "Assertions gate milestone validation.";
  e.evidence["description"] = object_text(p.object, "description");
  return e;
}

Explanation explain(const vm::HandoffPayload& p) {
  Explanation e;
  e.what = "Worker handoff for feature " + object_text(p.object, "feature_id");
  e.why = "Structured completion record from a mission worker.";
  // Read from "salient_summary" but sent under the shorter key "summary", so renaming one doesn't
  // rename the other.
  e.evidence["summary"] = object_text(p.object, "salient_summary");
  return e;
}

Explanation explain(const vm::ExtensionPayload& p) {
  Explanation e;
  e.what = "Extension node (" + p.kind + ")";
  e.why = "Forward-compatible typed extension payload.";
  e.evidence["kind"] = p.kind;
  return e;
}

}  // namespace

GraphNodeView build_node_view(const vm::VeskMemoryNode& node) {
  GraphNodeView view;
  // Aliases view and its meta, so it has to be declared after view; the overloads write through it
  // and return nothing.
  ViewParts out{view, view.meta, node.id};
  // The generic lambda lets overload resolution pick project by payload type, so a new kind added
  // to the variant needs an overload of both project and explain. View fields that the chosen
  // overload doesn't set keep their defaults.
  std::visit([&](const auto& p) { project(p, out); }, node.node_type);
  return view;
}

// The kind is passed in as text and echoed back without being compared with the variant, so the
// caller must supply the one that matches the node.
Json build_node_explain(const vm::VeskNodeType& node, std::string_view node_kind,
                        const std::vector<Json>& relations) {
  Explanation e = std::visit([](const auto& p) { return explain(p); }, node);
  // Relations are copied in the order given; starting from an array keeps an empty list as [].
  Json related = Json::array();
  for (const auto& relation : relations) related.push_back(relation);
  // A braced list of pairs that each begin with a string is built by nlohmann::json as an object,
  // not as an array of arrays. Evidence and relations are moved in, as neither is used afterwards.
  return Json{{"what_happened", e.what},
              {"why_happened", e.why},
              {"evidence", std::move(e.evidence)},
              {"relations", std::move(related)},
              {"node_kind", std::string(node_kind)}};
}

}  // namespace velmiros::api::graph_view
