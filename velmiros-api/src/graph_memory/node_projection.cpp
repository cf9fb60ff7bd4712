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

std::string cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, text::floor_char_boundary(text, max)));
}

// The first eight hex digits of the id.
std::string short_id(const vm::Uuid& id) {
  std::string out;
  for (char c : base::to_string(id)) {
    if (c == '-') continue;
    out += c;
    if (out.size() == 8) break;
  }
  return out;
}

std::string object_text(const vm::Value& object, std::string_view key) {
  const vm::Value* v = object.is_table() ? object.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// A state stored by its wire name ("awaiting_input") as the variant's name ("AwaitingInput").
std::string camel_state(const vm::Value& object, std::string_view key) {
  std::string out;
  bool upper = true;
  for (char c : object_text(object, key)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json optional_float(const std::optional<float>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string two_decimals(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.2f}", value);
}

std::string failure_tool(const vm::FailureNode& failure) {
  return failure.tool_name && !failure.tool_name->empty() ? *failure.tool_name : "—";
}

template <class E>
Json wire_name(E value) {
  for (const auto& entry : vm::EnumNames<E>::entries) {
    if (entry.value == value) return std::string(entry.written);
  }
  return nullptr;
}

}  // namespace

Json finite_or_null(float value) {
  if (!std::isfinite(value)) return nullptr;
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

GraphNodeView build_node_view(const vm::VeskMemoryNode& node) {
  GraphNodeView view;
  Json& meta = view.meta;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, vm::EpisodicNode>) {
          std::string label;
          if (p.delegation_to) label = "Delegated to " + *p.delegation_to + " · ";
          label +=
              p.tool_calls.empty() ? "Episode " + short_id(node.id) : joined(p.tool_calls, ", ");
          if (text::utf8_length(label) > 60)
            label = std::string(text::utf8_prefix(label, 60)) + "…";
          view.label = std::move(label);
          view.vitals_gate = p.vitals_gate;
          view.vitals_phase = p.vitals_phase;
          view.vitals_trust = p.vitals_trust;
          meta["turn_id"] = base::to_string(p.turn_id);
          meta["tool_calls"] = p.tool_calls;
          meta["delegation_to"] = optional_text(p.delegation_to);
          meta["persona_signals_emitted"] = p.persona_signals_emitted;
          meta["tags"] = p.tags;
          meta["conversation_id"] = p.conversation_id;
          meta["follows_episode_id"] = optional_text(p.follows_episode_id);
        } else if constexpr (std::is_same_v<T, vm::SemanticNode>) {
          view.label = p.fact.empty() ? "Fact " + short_id(node.id) : p.fact;
          meta["fact"] = p.fact;
          meta["confidence"] = finite_or_null(p.confidence);
          meta["topic_cluster"] = optional_text(p.topic_cluster);
          meta["source_episode_id"] = p.source_episode_id;
          meta["recurrence_count"] = p.recurrence_count;
          meta["reference_count"] = p.reference_count;
          meta["last_referenced_at"] = p.last_referenced_at;
          meta["contradiction_ids"] = p.contradiction_ids;
          meta["tags"] = p.tags;
        } else if constexpr (std::is_same_v<T, vm::ProceduralNode>) {
          view.label = p.pattern_name.empty() ? "Pattern " + short_id(node.id) : p.pattern_name;
          meta["pattern_name"] = p.pattern_name;
          meta["tool_sequence"] = p.tool_sequence;
          meta["confidence"] = optional_float(p.confidence);
          meta["success_rate"] = finite_or_null(p.success_rate);
          meta["fitness"] = optional_float(p.fitness);
          meta["retired"] = p.retired;
          meta["patch_version"] = p.patch_version;
          meta["procedure_type"] = procedure_type_to_json(p.procedure_type);
          meta["trace_id"] = optional_text(p.trace_id);
        } else if constexpr (std::is_same_v<T, vm::PersonaNode>) {
          view.label = p.trait_name + " (" + two_decimals(p.strength) + ")";
          view.strength = p.strength;
          meta["trait_name"] = p.trait_name;
          meta["strength"] = finite_or_null(p.strength);
          meta["source"] = persona_source_to_json(p.source);
          meta["dominant_axes"] = p.dominant_axes;
          meta["layer"] = persona_layer_to_json(p.layer);
          meta["evolution_cycle"] = p.evolution_cycle;
          meta["last_evolved"] = p.last_evolved;
          meta["provenance_episode_ids"] = p.provenance_episode_ids;
          meta["evolution_log_entries"] = p.evolution_log.size();
        } else if constexpr (std::is_same_v<T, vm::RuntimeStateNode>) {
          view.label = "Runtime state · turns " + std::to_string(p.turn_count) +
                       " · last extract " + std::to_string(p.last_extraction_at_turn);
          meta["turn_count"] = p.turn_count;
          meta["last_extraction_at_turn"] = p.last_extraction_at_turn;
        } else if constexpr (std::is_same_v<T, vm::TrajectoryNode>) {
          const std::string outcome(vm::trajectory_outcome_display(p.outcome));
          view.label =
              "Trajectory · " + outcome + " · " + std::to_string(p.steps.size()) + " steps";
          meta["episode_id"] = base::to_string(p.episode_id);
          meta["recorded_at"] = p.recorded_at;
          meta["session_id"] = p.session_id;
          meta["project_id"] = optional_text(p.project_id);
          meta["vesk_source_hash"] = optional_text(p.vesk_source_hash);
          meta["outcome"] = outcome;
          meta["step_count"] = p.steps.size();
          meta["duration_ms"] = p.duration_ms;
        } else if constexpr (std::is_same_v<T, vm::FailureNode>) {
          view.label = "Failure · " + p.source + " · " + cut_bytes(p.message, 80);
          meta["source"] = p.source;
          meta["tool_name"] = failure_tool(p);
          meta["recorded_at"] = p.recorded_at;
          meta["session_id"] = optional_text(p.session_id);
        } else if constexpr (std::is_same_v<T, vm::MissionPayload>) {
          view.label = "Mission · " + cut_bytes(object_text(p.object, "objective_md"), 80);
          meta["mission_id"] = object_text(p.object, "mission_id");
          meta["state"] = camel_state(p.object, "state");
        } else if constexpr (std::is_same_v<T, vm::FeaturePayload>) {
          view.label = "Feature · " + cut_bytes(object_text(p.object, "description"), 80);
          meta["feature_id"] = object_text(p.object, "feature_id");
          meta["status"] = camel_state(p.object, "status");
        } else if constexpr (std::is_same_v<T, vm::AssertionPayload>) {
          view.label = "Assertion · " + cut_bytes(object_text(p.object, "description"), 80);
          meta["assertion_id"] = object_text(p.object, "assertion_id");
          meta["state"] = camel_state(p.object, "state");
        } else if constexpr (std::is_same_v<T, vm::HandoffPayload>) {
          view.label = "Handoff · " + object_text(p.object, "feature_id");
          meta["feature_id"] = object_text(p.object, "feature_id");
        } else {
          view.label = "Extension · " + p.kind;
          meta["kind"] = p.kind;
        }
      },
      node.node_type);
  return view;
}

Json build_node_explain(const vm::VeskNodeType& node, std::string_view node_kind,
                        const std::vector<Json>& relations) {
  std::string what, why;
  Json evidence = Json::object();
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, vm::EpisodicNode>) {
          what = p.delegation_to
                     ? "Delegation episode: this turn routed work to another agent."
                     : "Conversation turn stored as an episode (tools + trace metadata).";
          why =
              "Episodic nodes anchor time-ordered memory and link to facts, patterns, and persona "
              "updates.";
          evidence["turn_id"] = base::to_string(p.turn_id);
          evidence["tool_calls"] = p.tool_calls;
          evidence["delegation_to"] = optional_text(p.delegation_to);
          evidence["follows_episode_id"] = optional_text(p.follows_episode_id);
          evidence["tags"] = p.tags;
        } else if constexpr (std::is_same_v<T, vm::SemanticNode>) {
          what = p.fact.empty() ? "Semantic fact node (empty text in store)."
                                : "Semantic fact stored: " + cut_bytes(p.fact, 200);
          why = p.recurrence_count >= 2
                    ? "This fact was reinforced by repeated extraction (recurrence)."
                    : "Extracted from conversation / graph signals for long-horizon recall.";
          evidence["confidence"] = finite_or_null(p.confidence);
          evidence["recurrence_count"] = p.recurrence_count;
          evidence["source_episode_id"] = p.source_episode_id;
          evidence["topic_cluster"] = optional_text(p.topic_cluster);
        } else if constexpr (std::is_same_v<T, vm::ProceduralNode>) {
          const std::string tools = joined(p.tool_sequence, " → ");
          what = p.pattern_name.empty() ? "Procedural pattern (tools): " + tools
                                        : "Procedural pattern “" + p.pattern_name + "”: " + tools;
          why =
              "Tool-sequence patterns are learned so similar workflows can be recalled or "
              "reinforced.";
          evidence["confidence"] = optional_float(p.confidence);
          evidence["success_rate"] = finite_or_null(p.success_rate);
          evidence["procedure_type"] = procedure_type_to_json(p.procedure_type);
          evidence["trace_id"] = optional_text(p.trace_id);
        } else if constexpr (std::is_same_v<T, vm::PersonaNode>) {
          what =
              "Persona trait “" + p.trait_name + "” at strength " + two_decimals(p.strength) + ".";
          why = p.evolution_cycle != 0
                    ? "Updated by the persona / graph evolution pass (soft axes + trait strength)."
                    : "Persona row used for prompt-time recall and long-horizon adaptation.";
          evidence["source"] = persona_source_to_json(p.source);
          evidence["layer"] = persona_layer_to_json(p.layer);
          evidence["dominant_axes"] = p.dominant_axes;
          evidence["evolution_cycle"] = p.evolution_cycle;
          evidence["last_evolved"] = p.last_evolved;
          evidence["provenance_episode_ids"] = p.provenance_episode_ids;
        } else if constexpr (std::is_same_v<T, vm::RuntimeStateNode>) {
          what = "Runtime graph state snapshot (turns " + std::to_string(p.turn_count) +
                 ", last extract " + std::to_string(p.last_extraction_at_turn) + ").";
          why = "Tracks extractor cadence and last evolution cycle for this agent.";
          evidence["turn_count"] = p.turn_count;
          evidence["last_extraction_at_turn"] = p.last_extraction_at_turn;
        } else if constexpr (std::is_same_v<T, vm::TrajectoryNode>) {
          what = "Execution trajectory (" + std::string(vm::trajectory_outcome_display(p.outcome)) +
                 ") with " + std::to_string(p.steps.size()) + " steps linked to episode " +
                 base::to_string(p.episode_id) + ".";
          why =
              "Stores ordered tool/adapter steps for trajectory-based learning and dashboard "
              "inspection.";
          Json preview = Json::array();
          for (std::size_t i = 0; i < p.steps.size() && i < 8; ++i)
            preview.push_back(p.steps[i].step_id);
          evidence["episode_id"] = base::to_string(p.episode_id);
          evidence["recorded_at"] = p.recorded_at;
          evidence["session_id"] = p.session_id;
          evidence["project_id"] = optional_text(p.project_id);
          evidence["vesk_source_hash"] = optional_text(p.vesk_source_hash);
          evidence["duration_ms"] = p.duration_ms;
          evidence["steps_preview"] = std::move(preview);
        } else if constexpr (std::is_same_v<T, vm::FailureNode>) {
          what = "Recorded failure (" + p.source + ") for tool " + failure_tool(p) + ": " +
                 cut_bytes(p.message, 200);
          why =
              "Typed failures support operator search, dashboards, and avoiding repeated "
              "dead-end tool paths.";
          evidence["source"] = p.source;
          evidence["tool_name"] = optional_text(p.tool_name);
          evidence["recorded_at"] = p.recorded_at;
          evidence["session_id"] = optional_text(p.session_id);
        } else if constexpr (std::is_same_v<T, vm::MissionPayload>) {
          what = "Mission " + object_text(p.object, "mission_id") + " in state " +
                 camel_state(p.object, "state");
          why = "Mission nodes anchor long-running orchestrator objectives.";
          evidence["objective_preview"] = cut_bytes(object_text(p.object, "objective_md"), 200);
        } else if constexpr (std::is_same_v<T, vm::FeaturePayload>) {
          what = "Feature " + object_text(p.object, "feature_id") + " (" +
                 camel_state(p.object, "status") + ")";
          why = "Feature nodes are DAG work items within a mission.";
          evidence["description"] = object_text(p.object, "description");
        } else if constexpr (std::is_same_v<T, vm::AssertionPayload>) {
          what = "Assertion " + object_text(p.object, "assertion_id") + " (" +
                 camel_state(p.object, "state") + ")";
          why = "Assertions gate milestone validation.";
          evidence["description"] = object_text(p.object, "description");
        } else if constexpr (std::is_same_v<T, vm::HandoffPayload>) {
          what = "Worker handoff for feature " + object_text(p.object, "feature_id");
          why = "Structured completion record from a mission worker.";
          evidence["summary"] = object_text(p.object, "salient_summary");
        } else {
          what = "Extension node (" + p.kind + ")";
          why = "Forward-compatible typed extension payload.";
          evidence["kind"] = p.kind;
        }
      },
      node);
  Json related = Json::array();
  for (const auto& relation : relations) related.push_back(relation);
  return Json{{"what_happened", what},
              {"why_happened", why},
              {"evidence", std::move(evidence)},
              {"relations", std::move(related)},
              {"node_kind", std::string(node_kind)}};
}

}  // namespace velmiros::api::graph_view
