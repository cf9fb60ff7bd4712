// The payload records that memory-graph nodes carry, and their small enumerations.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/types/models/cognitive_vitals.hpp"
#include "vesk/memory/reading.hpp"

namespace vesk::memory {

using velmiros::types::CognitiveVitals;
using velmiros::types::VitalsGate;

// Each enumeration in this header comes as a set: the enumerators, an EnumNames table that ties
// each one to its lower-case text, and one or more switches set to true. The enumerator and its
// text are linked only through the table, so a new enumerator needs a row there as well. The
// specialisations stand right after the enum because a template must be specialised before its
// first use would instantiate it.
enum class Sentiment : std::uint8_t { Positive, Neutral, Negative, Mixed };
template <>
struct EnumNames<Sentiment> {
  static constexpr std::string_view name = "Sentiment";
  // The array length is written by hand. A fifth row without raising the 4 does not compile, while
  // raising the 4 without adding a row leaves a last entry that is initialised from nothing.
  static constexpr std::array<EnumEntry<Sentiment>, 4> entries{{{Sentiment::Positive, "positive"},
                                                                {Sentiment::Neutral, "neutral"},
                                                                {Sentiment::Negative, "negative"},
                                                                {Sentiment::Mixed, "mixed"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<Sentiment> = true;

// PersonaNode starts at Base, which is also the zero value, so a value-initialised layer and a
// default-built node agree.
enum class PersonaLayer : std::uint8_t { Base, Delta, Injection };
template <>
struct EnumNames<PersonaLayer> {
  static constexpr std::string_view name = "PersonaLayer";
  static constexpr std::array<EnumEntry<PersonaLayer>, 3> entries{
      {{PersonaLayer::Base, "base"},
       {PersonaLayer::Delta, "delta"},
       {PersonaLayer::Injection, "injection"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<PersonaLayer> = true;

// The zero value is SystemDefault, yet a default-built PersonaNode starts at UserConfigured. Code
// that makes a bare PersonaSource{} therefore gets a different source than code that takes it from
// a new node.
enum class PersonaSource : std::uint8_t {
  SystemDefault,
  UserConfigured,
  Evolved,
  Feedback,
  Injection
};
template <>
struct EnumNames<PersonaSource> {
  static constexpr std::string_view name = "PersonaSource";
  // The text "injection" also names a PersonaLayer, so the text alone does not tell which
  // enumeration it belongs to; the field it is stored under must.
  static constexpr std::array<EnumEntry<PersonaSource>, 5> entries{
      {{PersonaSource::SystemDefault, "system_default"},
       {PersonaSource::UserConfigured, "user_configured"},
       {PersonaSource::Evolved, "evolved"},
       {PersonaSource::Feedback, "feedback"},
       {PersonaSource::Injection, "injection"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<PersonaSource> = true;

// ToolSequence is both the zero value and the type that a new ProceduralNode starts with.
enum class ProcedureType : std::uint8_t {
  ToolSequence,
  ResponsePattern,
  WorkflowStep,
  BehavioralRule
};
template <>
struct EnumNames<ProcedureType> {
  static constexpr std::string_view name = "ProcedureType";
  static constexpr std::array<EnumEntry<ProcedureType>, 4> entries{
      {{ProcedureType::ToolSequence, "tool_sequence"},
       {ProcedureType::ResponsePattern, "response_pattern"},
       {ProcedureType::WorkflowStep, "workflow_step"},
       {ProcedureType::BehavioralRule, "behavioral_rule"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<ProcedureType> = true;

// DiscoveredIssue lists its severity as required, so the Blocking default there serves issues
// built in code and does not stand in for a severity left out of a document.
enum class IssueSeverity : std::uint8_t { Blocking, NonBlocking, Suggestion };
template <>
struct EnumNames<IssueSeverity> {
  static constexpr std::string_view name = "IssueSeverity";
  static constexpr std::array<EnumEntry<IssueSeverity>, 3> entries{
      {{IssueSeverity::Blocking, "blocking"},
       {IssueSeverity::NonBlocking, "non_blocking"},
       {IssueSeverity::Suggestion, "suggestion"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<IssueSeverity> = true;

// Outcomes have two spellings that must not be mixed: the table below holds the stored one, such
// as "partial_success", and trajectory_outcome_display gives "PartialSuccess" for recaps and
// labels.
enum class TrajectoryOutcome : std::uint8_t { Success, PartialSuccess, Failure, Aborted };
template <>
struct EnumNames<TrajectoryOutcome> {
  static constexpr std::string_view name = "TrajectoryOutcome";
  static constexpr std::array<EnumEntry<TrajectoryOutcome>, 4> entries{
      {{TrajectoryOutcome::Success, "success"},
       {TrajectoryOutcome::PartialSuccess, "partial_success"},
       {TrajectoryOutcome::Failure, "failure"},
       {TrajectoryOutcome::Aborted, "aborted"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<TrajectoryOutcome> = true;

// Unknown is the last enumerator, so a value-initialised ContextFreshness reads as Fresh.
// ProposalEnvelope names Unknown as its default for this reason of value, and a new holder that
// wants "not known" has to do the same or use an optional, as TrajectoryStep does.
enum class ContextFreshness : std::uint8_t { Fresh, Stale, Unknown };
template <>
struct EnumNames<ContextFreshness> {
  static constexpr std::string_view name = "ContextFreshness";
  static constexpr std::array<EnumEntry<ContextFreshness>, 3> entries{
      {{ContextFreshness::Fresh, "fresh"},
       {ContextFreshness::Stale, "stale"},
       {ContextFreshness::Unknown, "unknown"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<ContextFreshness> = true;

// "Success", "PartialSuccess", "Failure", "Aborted": the outcome in recaps and labels.
std::string_view trajectory_outcome_display(TrajectoryOutcome outcome);

// Where a learned procedure stands; an artifact always names one.
enum class ProcedureLifecycle : std::uint8_t { Draft, Candidate, Validated, Promoted, Deprecated };
// The stages carry their order only through the enumerators' positions. A new artifact starts at
// Draft and apply_procedure_patch sets Candidate, so a patched procedure has to be validated again
// before its node may be prompt-eligible.
template <>
struct EnumNames<ProcedureLifecycle> {
  static constexpr std::string_view name = "ProcedureLifecycle";
  static constexpr std::array<EnumEntry<ProcedureLifecycle>, 5> entries{
      {{ProcedureLifecycle::Draft, "draft"},
       {ProcedureLifecycle::Candidate, "candidate"},
       {ProcedureLifecycle::Validated, "validated"},
       {ProcedureLifecycle::Promoted, "promoted"},
       {ProcedureLifecycle::Deprecated, "deprecated"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<ProcedureLifecycle> = true;
// Of the enumerations in this header only this one sets two more switches beside
// kNameOrObjectEnum; ProcedureRenderTarget sets the same three.
template <>
inline constexpr bool kNameOrNullObjectOnly<ProcedureLifecycle> = true;
template <>
inline constexpr bool kOtherFormIsExpectedValue<ProcedureLifecycle> = true;

// One change of a persona trait's strength.
struct StrengthEvent {
  // Signed, so one field serves for both strengthening and weakening: 0.1 raises a trait and -0.1
  // lowers it.
  float delta = 0;
  std::string reason;
  std::string episode_id;  // any text, not only a UUID
  std::uint64_t timestamp = 0;
  // Compares floats exactly, so two deltas that differ in the last bit make unequal events, and an
  // event whose delta is NaN does not even equal itself. The other records with float members
  // behave alike.
  bool operator==(const StrengthEvent&) const = default;
};
// The list of fields is kept apart from the struct. The defaulted comparison takes in a new member
// by itself, but this list does not, so a member added above must be added here too.
VELMIROS_RECORD(StrengthEvent, delta, reason, episode_id, timestamp)
inline RecordRules velmiros_record_rules(const StrengthEvent*) {
  // The pointer parameter has no name and is never followed: it only lets overload resolution pick
  // the rules by record type, so no object is needed to ask for them. Since all four members are
  // required, their defaults matter only for events built in code.
  return {.required = {"delta", "reason", "episode_id", "timestamp"}};
}
// Specialised before PersonaNode, which holds a vector of these events, so that no use of the
// vector can instantiate the general Codec first. A failed read comes back as a ReadError in the
// result and not as a half-filled event.
template <>
struct Codec<StrengthEvent> {
  static std::expected<StrengthEvent, ReadError> read(const Value& v,
                                                      const velmiros::document::ReadOptions&);
  static Value write(const StrengthEvent& e, const velmiros::document::WriteOptions&);
};

// An episode of conversation: one agent turn.
struct EpisodicNode {
  Uuid turn_id;
  std::int64_t timestamp = 0;
  // Kept apart from tools_invoked below; nothing in the record ties the two lists together or
  // keeps them equal.
  std::vector<std::string> tool_calls;
  std::optional<std::string> delegation_to;
  std::optional<Value> trace_event;
  std::uint32_t turn_index = 0;
  std::uint32_t user_message_tokens = 0;
  std::uint32_t assistant_response_tokens = 0;
  std::vector<std::string> tools_invoked;
  std::vector<std::string> persona_signals_emitted;
  // Empty means that no sentiment was recorded, which is not the same as Neutral.
  std::optional<Sentiment> sentiment;
  bool flagged = false;
  std::string conversation_id;
  // Empty for an episode that follows none, unlike conversation_id, which is plain text and can
  // only be an empty string.
  std::optional<std::string> follows_episode_id;
  std::optional<std::string> user_message;
  std::optional<std::string> assistant_response;
  std::vector<std::string> tags;
  // The three vitals members are independent optionals, with gate and phase as plain text, while a
  // TrajectoryStep carries a whole CognitiveVitals. A missing trust differs from a trust of 0.
  std::optional<std::string> vitals_gate;
  std::optional<std::string> vitals_phase;
  std::optional<float> vitals_trust;
  bool operator==(const EpisodicNode&) const = default;
};
VELMIROS_RECORD(EpisodicNode, turn_id, timestamp, tool_calls, delegation_to, trace_event,
                turn_index, user_message_tokens, assistant_response_tokens, tools_invoked,
                persona_signals_emitted, sentiment, flagged, conversation_id, follows_episode_id,
                user_message, assistant_response, tags, vitals_gate, vitals_phase, vitals_trust)
inline RecordRules velmiros_record_rules(const EpisodicNode*) {
  // Designated initialisers must follow the declaration order of RecordRules, so required comes
  // before kind, and kind before keys or the code does not compile.
  return {.required = {"turn_id", "timestamp"}, .kind = "struct variant"};
}

// A semantic fact.
struct SemanticNode {
  std::string fact;
  // A 32-bit float cannot hold 0.7 exactly; widened to double it is about 0.699999988, so compare
  // against 0.7f and not 0.7.
  float confidence = 0.7f;
  Uuid source_turn_id;
  std::optional<std::string> topic_cluster;
  std::string source_episode_id;
  std::vector<std::string> contradiction_ids;
  std::uint64_t last_referenced_at = 0;
  std::uint32_t reference_count = 0;
  // True unless set otherwise, so a fact that must not decay has to be marked as such by whoever
  // creates it.
  bool decay_eligible = true;
  std::vector<std::string> tags;
  std::uint32_t recurrence_count = 0;
  std::uint32_t last_ref_snapshot = 0;  // written as "_last_ref_snapshot"
  bool operator==(const SemanticNode&) const = default;
};
VELMIROS_RECORD(SemanticNode, fact, confidence, source_turn_id, topic_cluster, source_episode_id,
                contradiction_ids, last_referenced_at, reference_count, decay_eligible, tags,
                recurrence_count, last_ref_snapshot)
inline RecordRules velmiros_record_rules(const SemanticNode*) {
  return {.required = {"fact", "source_turn_id"},
          .kind = "struct variant",
          .keys = {{"last_ref_snapshot", "_last_ref_snapshot"}}};
}

// A learned procedure: a tool pattern, a compiled procedure or a runtime patch.
struct ProceduralNode {
  std::string pattern_name;
  // Raw bytes. When the node carries a ProcedureArtifact these are its JSON text, which
  // node_procedure_artifact reads back; it gives nothing when they do not read as one.
  std::vector<std::uint8_t> compiled_graph;
  std::vector<std::string> tool_sequence;
  // Optional here, while SemanticNode always has a confidence: empty says that none was given and
  // must not be taken for 0.
  std::optional<float> confidence;
  ProcedureType procedure_type = ProcedureType::ToolSequence;
  std::vector<std::string> trigger_conditions;
  std::uint32_t success_count = 0;
  std::uint32_t failure_count = 0;
  // Stored beside the two counts and not derived from them, so a change of the counts does not
  // move it. A new node has 0 successes and 0 failures, whose quotient would be 0/0, and starts at
  // the middle value 0.5.
  float success_rate = 0.5f;
  std::uint64_t last_invoked_at = 0;
  std::vector<std::string> reinforcement_episode_ids;
  std::vector<std::string> suppression_episode_ids;
  // A default-built node has version 0, but insert_procedure_node starts its nodes at 1.
  std::uint32_t patch_version = 0;
  std::optional<float> fitness;
  std::vector<std::string> declared_reads;
  bool retired = false;
  // For a node with an artifact this is the artifact's id, and update_procedural_node looks here
  // first. Only when no label matches does it turn to the id inside compiled_graph.
  std::string label;
  std::optional<std::string> trace_id;
  std::uint32_t pattern_observation_count = 0;
  // Starts true, which is wrong for a node holding a draft, candidate or deprecated artifact: the
  // writer must set it from the lifecycle. list_procedural_nodes passes over nodes where it is
  // false.
  bool prompt_eligible = true;
  bool operator==(const ProceduralNode&) const = default;
};
VELMIROS_RECORD(ProceduralNode, pattern_name, compiled_graph, tool_sequence, confidence,
                procedure_type, trigger_conditions, success_count, failure_count, success_rate,
                last_invoked_at, reinforcement_episode_ids, suppression_episode_ids, patch_version,
                fitness, declared_reads, retired, label, trace_id, pattern_observation_count,
                prompt_eligible)
inline RecordRules velmiros_record_rules(const ProceduralNode*) {
  return {.required = {"pattern_name"}, .kind = "struct variant"};
}

// A persona trait with its history of strength changes.
struct PersonaNode {
  std::string trait_name;
  float strength = 0;
  // Typed ids, whereas provenance_episode_ids holds free text; the two lists are separate and an
  // entry in one implies none in the other.
  std::vector<Uuid> learned_from;
  PersonaLayer layer = PersonaLayer::Base;
  PersonaSource source = PersonaSource::UserConfigured;
  // A plain value with no check behind it: code that lowers strength must apply the floor itself,
  // since nothing in this record clamps it. The same holds for locked.
  float strength_floor = 0;
  bool locked = false;
  float relevance_score = 0;
  std::vector<std::string> provenance_episode_ids;
  // Changes are kept as a list next to the current strength. Appending an event does not alter
  // strength, so a writer has to update both.
  std::vector<StrengthEvent> evolution_log;
  // An ordered map, so the axes come out sorted by name whatever the order of insertion, and each
  // axis has one score.
  std::map<std::string, float> axis_scores;
  std::uint32_t evolution_cycle = 0;
  std::string last_evolved;
  std::string agent_id;
  std::vector<std::string> dominant_axes;
  bool operator==(const PersonaNode&) const = default;
};
VELMIROS_RECORD(PersonaNode, trait_name, strength, learned_from, layer, source, strength_floor,
                locked, relevance_score, provenance_episode_ids, evolution_log, axis_scores,
                evolution_cycle, last_evolved, agent_id, dominant_axes)
inline RecordRules velmiros_record_rules(const PersonaNode*) {
  return {.required = {"trait_name", "strength"}, .kind = "struct variant"};
}

// An agent's runtime state: turn count, extraction cadence and last persona snapshot.
struct RuntimeStateNode {
  std::string agent_id;
  std::uint64_t turn_count = 0;
  // Both turn counters are unsigned. With turn_count 12 and this at 10 the distance is 2, but a
  // counter that is behind wraps: 3 minus 5 gives 18446744073709551614, so compare before
  // subtracting.
  std::uint64_t last_extraction_at_turn = 0;
  // JSON kept as text inside the record, so it needs a parse of its own after the node has been
  // read.
  std::optional<std::string> persona_snapshot_json;
  std::int64_t updated_at = 0;  // seconds since the Unix epoch
  bool operator==(const RuntimeStateNode&) const = default;
};
VELMIROS_RECORD(RuntimeStateNode, agent_id, turn_count, last_extraction_at_turn,
                persona_snapshot_json, updated_at)
inline RecordRules velmiros_record_rules(const RuntimeStateNode*) {
  return {.required = {"agent_id"},
          .aliases = {{"last_extraction_turn", "last_extraction_at_turn"},
                      {"last_persona_prompt", "persona_snapshot_json"}}};
}
template <>
struct Codec<RuntimeStateNode> {
  static std::expected<RuntimeStateNode, ReadError> read(const Value& v,
                                                         const velmiros::document::ReadOptions&);
  static Value write(const RuntimeStateNode& r, const velmiros::document::WriteOptions&);
};

// Why a text is not a time: it is empty, holds a character that is no digit (or a sign alone),
// or its number does not fit in 64 bits below or above. text() is the fault in words.
struct TimestampTextError {
  // The limits are those of a signed 64-bit number: 9223372036854775807 still fits,
  // 9223372036854775808 is TooLarge and -9223372036854775809 is TooSmall.
  enum class Kind : std::uint8_t { Empty, InvalidDigit, TooSmall, TooLarge };
  Kind kind = Kind::InvalidDigit;
  std::string_view text() const;
  bool operator==(const TimestampTextError&) const = default;
};
// Seconds since the Unix epoch from a decimal text (optionally signed) or an RFC 3339 date and
// time.
std::expected<std::int64_t, TimestampTextError> parse_unix_or_rfc3339(std::string_view text);

// One step of a recorded turn.
struct TrajectoryStep {
  std::string step_id;
  // Milliseconds, while the node's recorded_at counts seconds: 1700000000 there is 1700000000000
  // here. Convert before comparing the two.
  std::int64_t timestamp_ms = 0;
  std::string adapter;
  std::string operation;
  std::optional<std::string> inputs_preview;
  std::optional<std::string> outputs_preview;
  std::uint64_t duration_ms = 0;
  // Required when read, so false is never assumed for a step that leaves it out. It is independent
  // of error below, and the type allows either without the other.
  bool success = false;
  std::optional<std::string> error;
  std::optional<CognitiveVitals> vitals;
  std::optional<ContextFreshness> freshness_at_step;
  std::optional<Value> frame_vars;
  std::optional<Value> tool_telemetry;
  bool operator==(const TrajectoryStep&) const = default;
};
VELMIROS_RECORD(TrajectoryStep, step_id, timestamp_ms, adapter, operation, inputs_preview,
                outputs_preview, duration_ms, success, error, vitals, freshness_at_step, frame_vars,
                tool_telemetry)
inline RecordRules velmiros_record_rules(const TrajectoryStep*) {
  return {
      .required = {"step_id", "timestamp_ms", "adapter", "operation", "duration_ms", "success"}};
}
// Declared ahead of TrajectoryNode, whose steps are a vector of this type.
template <>
struct Codec<TrajectoryStep> {
  static std::expected<TrajectoryStep, ReadError> read(const Value& v,
                                                       const velmiros::document::ReadOptions&);
  static Value write(const TrajectoryStep& s, const velmiros::document::WriteOptions&);
};

// The recorded course of one agent turn.
struct TrajectoryNode {
  Uuid episode_id;
  std::int64_t recorded_at = 0;  // seconds since the Unix epoch
  std::string session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> vesk_source_hash;
  TrajectoryOutcome outcome = TrajectoryOutcome::Success;
  std::vector<TrajectoryStep> steps;
  // A figure of its own for the whole turn; nothing here makes it the sum of the steps' durations.
  std::uint64_t duration_ms = 0;
  std::optional<Value> frame_vars;
  // Empty means that no change was recorded, as opposed to a change of exactly 0.
  std::optional<float> fitness_delta;
  bool operator==(const TrajectoryNode&) const = default;
};
VELMIROS_RECORD(TrajectoryNode, episode_id, recorded_at, session_id, project_id, vesk_source_hash,
                outcome, steps, duration_ms, frame_vars, fitness_delta)
inline RecordRules velmiros_record_rules(const TrajectoryNode*) {
  // The Success default never hides a missing outcome, because a document without the key does not
  // satisfy these rules. session_id is not listed and may therefore be empty.
  return {.required = {"episode_id", "recorded_at", "outcome"}};
}
template <>
struct Codec<TrajectoryNode> {
  static std::expected<TrajectoryNode, ReadError> read(const Value& v,
                                                       const velmiros::document::ReadOptions&);
  static Value write(const TrajectoryNode& t, const velmiros::document::WriteOptions&);
};

// One thing that went wrong in an agent's work.
struct FailureNode {
  std::int64_t recorded_at = 0;  // seconds since the Unix epoch
  std::string source;            // "tool_runner:error", "loop_guard:<verdict>" ...
  std::optional<std::string> tool_name;
  std::optional<std::string> source_namespace;
  std::optional<std::string> source_tool;
  std::string message;
  // Optional here but plain text in TrajectoryNode, so matching a failure to a trajectory has to
  // treat "none" and the empty string with care.
  std::optional<std::string> session_id;
  bool operator==(const FailureNode&) const = default;
};
VELMIROS_RECORD(FailureNode, recorded_at, source, tool_name, source_namespace, source_tool, message,
                session_id)
inline RecordRules velmiros_record_rules(const FailureNode*) {
  return {.required = {"recorded_at", "source", "message"}};
}
template <>
struct Codec<FailureNode> {
  static std::expected<FailureNode, ReadError> read(const Value& v,
                                                    const velmiros::document::ReadOptions&);
  static Value write(const FailureNode& f, const velmiros::document::WriteOptions&);
};

// An issue that a feature hand-off reports.
struct DiscoveredIssue {
  // The default is the strictest grade, so an issue built in code without a severity counts as
  // blocking.
  IssueSeverity severity = IssueSeverity::Blocking;
  std::string description;
  std::optional<std::string> suggested_fix;
  bool operator==(const DiscoveredIssue&) const = default;
};
VELMIROS_RECORD(DiscoveredIssue, severity, description, suggested_fix)
inline RecordRules velmiros_record_rules(const DiscoveredIssue*) {
  return {.required = {"severity", "description"}};
}
template <>
struct Codec<DiscoveredIssue> {
  static std::expected<DiscoveredIssue, ReadError> read(const Value& v,
                                                        const velmiros::document::ReadOptions&);
  static Value write(const DiscoveredIssue& d, const velmiros::document::WriteOptions&);
};

// What one step of a learned procedure does: an object tagged on "kind".
struct ProcedureStepKind {
  // ToolCall is the zero value, but the member below starts at Instruction, so a default-built
  // step is an instruction with empty text.
  enum class Kind : std::uint8_t {
    ToolCall,
    AdapterCall,
    Validate,
    Branch,
    HumanReview,
    Instruction
  };
  Kind kind = Kind::Instruction;
  // The variant's fields: tool_call {tool, args_schema}, adapter_call {adapter, op},
  // validate {target}, branch {condition}, human_review {reason}, instruction {text}.
  std::string first;   // tool, adapter, target, condition, reason or text
  // Leave it empty for the other kinds. The comparison below covers every member whatever the
  // kind, so a leftover value here or in args_schema makes two otherwise equal steps differ.
  std::string second;  // op of an adapter call
  Value args_schema;   // of a tool call; null when the key is missing
  bool operator==(const ProcedureStepKind&) const = default;
};
// Takes the place of a field list, which could not express that the keys depend on kind. An
// adapter_call with adapter "mail" and op "send" becomes first "mail" and second "send"; a
// validate step fills first with its target.
template <>
struct Codec<ProcedureStepKind> {
  static std::expected<ProcedureStepKind, ReadError> read(const Value& v,
                                                          const velmiros::document::ReadOptions&);
  static Value write(const ProcedureStepKind& k, const velmiros::document::WriteOptions&);
};

// One step of a learned procedure.
struct ProcedureStep {
  // Names the step within its procedure; the order of execution comes from the step's place in the
  // artifact's list, which compile_execution_plan chains one after the other.
  std::string step_id;
  std::string title;
  ProcedureStepKind kind;
  std::optional<std::string> rationale;
  bool operator==(const ProcedureStep&) const = default;
};
VELMIROS_RECORD(ProcedureStep, step_id, title, kind, rationale)
inline RecordRules velmiros_record_rules(const ProcedureStep*) {
  // The kind must be present, so the default Instruction is not used to fill in for a step that
  // fails to say what it does. Only rationale may be left out.
  return {.required = {"step_id", "title", "kind"}};
}
template <>
struct Codec<ProcedureStep> {
  static std::expected<ProcedureStep, ReadError> read(const Value& v,
                                                      const velmiros::document::ReadOptions&);
  static Value write(const ProcedureStep& s, const velmiros::document::WriteOptions&);
};

}  // namespace vesk::memory
