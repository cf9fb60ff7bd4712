// Writing and reading the native inference request.
#include "velmiros/runtime/drivers/native_infer_request.hpp"

#include <algorithm>

#include "native_infer_codecs.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {
namespace {

// The request as the reader takes it: nested records by their own rules.
struct RequestModelHint {
  std::optional<std::string> policy;
  std::optional<std::string> hint;
};
struct RequestChatMessage {
  std::string role;
  std::string content;
};
struct RequestGraphContext {
  std::vector<std::string> episodic;
  std::vector<std::string> semantic;
  std::vector<std::string> procedural;
};
struct RequestToolContract {
  std::string name;
  std::optional<nlohmann::json> input_schema;
};
struct RequestConstraints {
  std::optional<nlohmann::json> json_schema;
  std::optional<std::string> grammar;
  std::vector<RequestToolContract> tool_contracts;
};
struct RequestHints {
  // Optional flags keep "not stated" apart from false, which lets hints_value leave an unset one
  // out.
  std::optional<bool> repo_intelligence_mcp_ready;
  std::optional<std::string> context_freshness;
  std::optional<bool> freshness_known_at_plan_time;
  std::optional<bool> impact_considered_prior_to_run;
};
struct RequestFailure {
  std::string tool;
  std::string fingerprint;
  std::optional<std::string> last_detail;
};
struct RequestMidWorkflow {
  std::vector<RequestFailure> failure_events;
};
struct RequestSticky {
  bool enabled = false;
  std::vector<std::string> tool_names;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> expires_at_unix_ms;
  bool clear_on_plain_chat = false;
};
struct RequestRecord {
  // Each new record starts with a fresh id, which stands unless the reader stores one. Two reads
  // of the same text without a `request_id` therefore give requests with different ids.
  InferUuid request_id{base::new_uuid_v4()};
  std::optional<std::string> tenant_id;
  std::optional<InferSessionRef> session;
  RequestModelHint model;
  std::vector<RequestChatMessage> messages;
  std::optional<RequestGraphContext> graph_context;
  RequestConstraints constraints;
  InferPolicy policy;
  std::vector<BackendKind> backend_preference;
  std::optional<AgentSnapshot> agent_snapshot;
  std::optional<RepairContext> repair_context;
  std::optional<RequestHints> planner_context_hints;
  // Held as raw JSON, so this record lays down no shape for it.
  std::optional<nlohmann::json> tool_surface;
  std::optional<ToolPatchProfiles> tool_patch_profiles;
  std::optional<RequestMidWorkflow> mid_workflow;
  std::optional<RequestSticky> sticky_workflow;
};

// Records named as the wire names them, which the errors quote.
#define VELMIROS_INFER_RECORD(Type, Wire, ...)                                    \
  BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__))                                  \
  [[maybe_unused]] constexpr std::string_view velmiros_record_name(const Type*) { \
    return Wire;                                                                  \
  }

VELMIROS_INFER_RECORD(RequestModelHint, "ModelHint", policy, hint)
VELMIROS_INFER_RECORD(RequestChatMessage, "ChatMessage", role, content)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const RequestChatMessage*) {
  return {.required = {"role", "content"}};
}
VELMIROS_INFER_RECORD(RequestGraphContext, "GraphContext", episodic, semantic, procedural)
VELMIROS_INFER_RECORD(RequestToolContract, "ToolContract", name, input_schema)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const RequestToolContract*) {
  return {.required = {"name"}};
}
VELMIROS_INFER_RECORD(RequestConstraints, "Constraints", json_schema, grammar, tool_contracts)
VELMIROS_INFER_RECORD(RequestHints, "PlannerContextHints", repo_intelligence_mcp_ready,
                      context_freshness, freshness_known_at_plan_time,
                      impact_considered_prior_to_run)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const RequestHints*) {
  // The first name is accepted as another spelling on input only: hints_value writes
  // `impact_considered_prior_to_run`, so a request read with the alias is written back under the
  // other name.
  return {.aliases = {{"impact_considered_before_execute", "impact_considered_prior_to_run"}}};
}
VELMIROS_INFER_RECORD(RequestFailure, "ToolFailureFingerprint", tool, fingerprint, last_detail)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const RequestFailure*) {
  return {.required = {"tool", "fingerprint"}};
}
VELMIROS_INFER_RECORD(RequestMidWorkflow, "MidWorkflowContext", failure_events)
VELMIROS_INFER_RECORD(RequestSticky, "WorkflowStickyState", enabled, tool_names, reason,
                      expires_at_unix_ms, clear_on_plain_chat)
VELMIROS_INFER_RECORD(RequestRecord, "InferRequest", request_id, tenant_id, session, model,
                      messages, graph_context, constraints, policy, backend_preference,
                      agent_snapshot, repair_context, planner_context_hints, tool_surface,
                      tool_patch_profiles, mid_workflow, sticky_workflow)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const RequestRecord*) {
  // The other keys may be missing from a request; their members then rest on the initialisers in
  // RequestRecord.
  return {.required = {"messages"}};
}

#undef VELMIROS_INFER_RECORD

}  // namespace
}  // namespace velmiros::runtime

namespace velmiros::runtime {
namespace {

// The first key of an object that is none of `known`, as the unknown-field error.
std::optional<document::ReadError> unknown_key(const document::Value& v,
                                               const std::vector<std::string_view>& known) {
  // Positional and other non-object forms have no keys to check, so they pass through and
  // read_record decides about them.
  if (!v.is_table()) return std::nullopt;
  for (const auto& [key, value] : v.as_table()) {
    if (std::ranges::find(known, key) != known.end()) continue;
    document::ReadError error = document::read_errors::custom(
        "unknown field `" + key + "`, expected " + document::read_errors::expected_names(known));
    // The error points at the value that follows the unknown key, not at the key itself.
    error.position = value.begin;
    error.end_position = value.end;
    return error;
  }
  return std::nullopt;
}

}  // namespace
}  // namespace velmiros::runtime

// The mid-workflow record and its failures refuse keys they do not know: a misspelt key would
// otherwise drop a failure the server is meant to see.
template <>
struct velmiros::document::ValueCodec<velmiros::runtime::RequestFailure> {
  static std::expected<velmiros::runtime::RequestFailure, ReadError> read(const Value& v,
                                                                          const ReadOptions& o) {
    // The check runs before read_record so that a misspelt key is named itself. For {"tool": "a",
    // "fingerprnt": "b"} the error speaks of `fingerprnt`, not of a missing `fingerprint`.
    if (auto error = velmiros::runtime::unknown_key(v, {"tool", "fingerprint", "last_detail"}))
      return std::unexpected(std::move(*error));
    return read_record<velmiros::runtime::RequestFailure>(v, o);
  }
  static Value write(const velmiros::runtime::RequestFailure& r, const WriteOptions& o) {
    return write_record(r, o);
  }
};

// Like the codecs around it, this specialisation has to be declared before the first code that
// would instantiate the general codec for its type, so it stands ahead of the read functions
// below.
template <>
struct velmiros::document::ValueCodec<velmiros::runtime::RequestMidWorkflow> {
  static std::expected<velmiros::runtime::RequestMidWorkflow, ReadError> read(
      const Value& v, const ReadOptions& o) {
    // Only the keys of this level are compared here; the keys of each failure are the business of
    // the codec above.
    if (auto error = velmiros::runtime::unknown_key(v, {"failure_events"}))
      return std::unexpected(std::move(*error));
    return read_record<velmiros::runtime::RequestMidWorkflow>(v, o);
  }
  static Value write(const velmiros::runtime::RequestMidWorkflow& r, const WriteOptions& o) {
    return write_record(r, o);
  }
};

// A model hint in its positional form names both the policy and the hint; its object form may
// leave either out.
template <>
struct velmiros::document::ValueCodec<velmiros::runtime::RequestModelHint> {
  static std::expected<velmiros::runtime::RequestModelHint, ReadError> read(const Value& v,
                                                                            const ReadOptions& o) {
    // An array of one element is refused here with its length of 1. Longer arrays and all other
    // forms go on to read_record.
    if (v.is_array() && v.as_array().size() < 2) {
      ReadError e =
          read_errors::invalid_length(v.as_array().size(), "struct ModelHint with 2 elements");
      // The position is the end of the array, where the missing element would have stood, and the
      // range is empty.
      e.position = v.end;
      e.end_position = v.end;
      return std::unexpected(std::move(e));
    }
    return read_record<velmiros::runtime::RequestModelHint>(v, o);
  }
  static Value write(const velmiros::runtime::RequestModelHint& r, const WriteOptions& o) {
    return write_record(r, o);
  }
};

namespace velmiros::runtime {
namespace {

using Ordered = nlohmann::ordered_json;

// Keeps the key in the output with a null value when the text is absent. An empty string is a
// value of its own and stays "".
Ordered text_or_null(const std::optional<std::string>& text) {
  return text ? Ordered(*text) : Ordered(nullptr);
}

Ordered strings(const std::vector<std::string>& list) {
  Ordered out = Ordered::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

Ordered session_value(const std::optional<InferSessionRef>& session) {
  if (!session) return nullptr;
  Ordered out = Ordered::object();
  out["agent_id"] = text_or_null(session->agent_id);
  out["turn_id"] = text_or_null(session->turn_id);
  return out;
}

Ordered model_value(const InferModelHint& model) {
  Ordered out = Ordered::object();
  out["policy"] = text_or_null(model.policy);
  out["hint"] = text_or_null(model.hint);
  return out;
}

Ordered policy_value(const InferPolicy& policy) {
  Ordered out = Ordered::object();
  out["allow_tools"] = strings(policy.allow_tools);
  out["deny_tools"] = strings(policy.deny_tools);
  // The two optional members of the policy are treated differently: an unset repair count is
  // written as null, while an unset suppression flag below leaves no key at all. A count of 0 is
  // written as 0.
  out["max_repair_attempts"] =
      policy.max_repair_attempts ? Ordered(*policy.max_repair_attempts) : Ordered(nullptr);
  if (policy.suppress_tools_for_turn) {
    out["suppress_tools_for_turn"] = *policy.suppress_tools_for_turn;
  }
  return out;
}

Ordered backends_value(const std::vector<BackendKind>& kinds) {
  Ordered out = Ordered::array();
  for (BackendKind kind : kinds) out.push_back(std::string(backend_kind_name(kind)));
  return out;
}

// Unlike the model and the session, an unset hint is left out rather than written as null, so
// hints with nothing set give {}. That is still different from a request without hints, for which
// field_value writes null.
Ordered hints_value(const PlannerContextHints& hints) {
  Ordered out = Ordered::object();
  if (hints.repo_intelligence_mcp_ready) {
    out["repo_intelligence_mcp_ready"] = *hints.repo_intelligence_mcp_ready;
  }
  if (hints.context_freshness) out["context_freshness"] = *hints.context_freshness;
  if (hints.freshness_known_at_plan_time) {
    out["freshness_known_at_plan_time"] = *hints.freshness_known_at_plan_time;
  }
  if (hints.impact_considered_prior_to_run) {
    out["impact_considered_prior_to_run"] = *hints.impact_considered_prior_to_run;
  }
  return out;
}

// The two flags and the tool list are written even at their defaults; only the reason and the
// expiry time are left out when unset. An expiry of 0 counts as set and is written.
Ordered sticky_value(const WorkflowStickyState& state) {
  Ordered out = Ordered::object();
  out["enabled"] = state.enabled;
  out["tool_names"] = strings(state.tool_names);
  if (state.reason) out["reason"] = *state.reason;
  if (state.expires_at_unix_ms) out["expires_at_unix_ms"] = *state.expires_at_unix_ms;
  out["clear_on_plain_chat"] = state.clear_on_plain_chat;
  return out;
}

Ordered profiles_value(const ToolPatchProfiles& profiles) {
  Ordered out = Ordered::object();
  for (const auto& [name, tools] : profiles) out[name] = strings(tools);
  return out;
}

// Turns text made by another writer back into a value, so that it nests as JSON and not as a
// quoted string. The ordered type keeps that writer's key order. Parsing throws on malformed text,
// so the argument must be one complete JSON value.
Ordered written(const std::string& text) {
  return Ordered::parse(text);
}

Ordered mid_workflow_value(const MidWorkflowContext& context) {
  std::string text;
  write_mid_workflow_context_json(context, text);
  return written(text);
}

// The field's value as the writer writes it; `present` is false for a trailing field that is
// left out.
Ordered field_value(const InferRequest& r, std::string_view field, bool& present) {
  // The fields tested first, up to `planner_context_hints`, are part of every request, and an
  // absent optional among them is written as null.
  present = true;
  if (field == "request_id") return base::to_string(r.request_id);
  if (field == "tenant_id") return text_or_null(r.tenant_id);
  if (field == "session") return session_value(r.session);
  if (field == "model") return model_value(r.model);
  if (field == "messages") {
    Ordered list = Ordered::array();
    for (const auto& message : r.messages)
      list.push_back(written(infer_chat_message_json(message)));
    return list;
  }
  if (field == "graph_context") return written(infer_graph_context_json(r.graph_context));
  if (field == "constraints") return written(infer_constraints_json(r.constraints));
  if (field == "policy") return policy_value(r.policy);
  if (field == "backend_preference") return backends_value(r.backend_preference);
  if (field == "agent_snapshot") {
    // The snapshot has its own serializer, so its text is parsed back here rather than its members
    // being listed a second time.
    return r.agent_snapshot ? written(agent_snapshot_json(*r.agent_snapshot)) : Ordered(nullptr);
  }
  if (field == "repair_context") {
    return r.repair_context ? written(repair_context_json(*r.repair_context)) : Ordered(nullptr);
  }
  if (field == "planner_context_hints") {
    return r.planner_context_hints ? hints_value(*r.planner_context_hints) : Ordered(nullptr);
  }
  // From here on a field counts as present only if its branch finds a value. Each test therefore
  // pairs the name with the optional, and a field that is not set falls through to the end.
  present = false;
  if (field == "tool_surface" && r.tool_surface) {
    present = true;
    return Ordered(*r.tool_surface);
  }
  if (field == "tool_patch_profiles" && r.tool_patch_profiles) {
    present = true;
    return profiles_value(*r.tool_patch_profiles);
  }
  if (field == "mid_workflow" && r.mid_workflow) {
    present = true;
    return mid_workflow_value(*r.mid_workflow);
  }
  if (field == "sticky_workflow" && r.sticky_workflow) {
    present = true;
    return sticky_value(*r.sticky_workflow);
  }
  // Reached for an unset trailing field and for a name that matches no branch. `present` is false
  // in both cases, so callers must look at it before they use this null.
  return nullptr;
}

// This list sets the key order of the written request. Each name has to match a branch in
// field_value: a name without one would be skipped silently, and a branch without a name here
// would be reachable only through the single-field functions. A new field therefore needs a change
// in both places, as well as in RequestRecord and from_record if it is to be read back.
constexpr std::array<std::string_view, 16> kRequestFields{
    "request_id",         "tenant_id",           "session",        "model",
    "messages",           "graph_context",       "constraints",    "policy",
    "backend_preference", "agent_snapshot",      "repair_context", "planner_context_hints",
    "tool_surface",       "tool_patch_profiles", "mid_workflow",   "sticky_workflow"};

// Takes the record by value and moves its strings, lists and JSON trees into the public type, so
// nothing large is copied. A member that is not carried over here would be read and then lost
// without an error.
InferRequest from_record(RequestRecord read) {
  InferRequest out;
  out.request_id = read.request_id.value;
  out.tenant_id = std::move(read.tenant_id);
  out.session = std::move(read.session);
  out.model = {std::move(read.model.policy), std::move(read.model.hint)};
  for (auto& message : read.messages) {
    out.messages.push_back({std::move(message.role), std::move(message.content)});
  }
  // An absent context stays absent, so it is written back as null and not as an object of empty
  // lists.
  if (read.graph_context) {
    out.graph_context = InferGraphContext{std::move(read.graph_context->episodic),
                                          std::move(read.graph_context->semantic),
                                          std::move(read.graph_context->procedural)};
  }
  // Takes the optional by reference and moves its content out, so each source may be passed only
  // once. The JSON then lives in a const object that copies of the request can share.
  auto shared = [](std::optional<nlohmann::json>& value) -> InferJsonValue {
    if (!value) return nullptr;
    return std::make_shared<const nlohmann::json>(std::move(*value));
  };
  out.constraints.json_schema = shared(read.constraints.json_schema);
  out.constraints.grammar = std::move(read.constraints.grammar);
  for (auto& contract : read.constraints.tool_contracts) {
    out.constraints.tool_contracts.push_back(
        {std::move(contract.name), shared(contract.input_schema)});
  }
  out.policy = std::move(read.policy);
  out.backend_preference = std::move(read.backend_preference);
  out.agent_snapshot = std::move(read.agent_snapshot);
  out.repair_context = std::move(read.repair_context);
  if (read.planner_context_hints) {
    auto& h = *read.planner_context_hints;
    out.planner_context_hints =
        PlannerContextHints{h.repo_intelligence_mcp_ready, std::move(h.context_freshness),
                            h.freshness_known_at_plan_time, h.impact_considered_prior_to_run};
  }
  out.tool_surface = std::move(read.tool_surface);
  out.tool_patch_profiles = std::move(read.tool_patch_profiles);
  // A context that is present with no failures stays present, so writing the request again keeps
  // its `mid_workflow` key instead of dropping it.
  if (read.mid_workflow) {
    MidWorkflowContext context;
    for (auto& event : read.mid_workflow->failure_events) {
      context.failure_events.push_back(
          {std::move(event.tool), std::move(event.fingerprint), std::move(event.last_detail)});
    }
    out.mid_workflow = std::move(context);
  }
  if (read.sticky_workflow) {
    auto& s = *read.sticky_workflow;
    out.sticky_workflow =
        WorkflowStickyState{s.enabled, std::move(s.tool_names), std::move(s.reason),
                            s.expires_at_unix_ms, s.clear_on_plain_chat};
  }
  return out;
}

}  // namespace

// Writing and reading both go by the one name table for the kinds, so a name given here is
// accepted by backend_kind_named.
std::string_view backend_kind_name(BackendKind kind) {
  return document::written_name(kind);
}

// A name that belongs to no kind gives an empty result, not an error, so the caller decides what
// that means.
std::optional<BackendKind> backend_kind_named(std::string_view name) {
  return document::parse_written_name<BackendKind>(name);
}

std::string agent_snapshot_json(const AgentSnapshot& snapshot) {
  std::string out;
  serialize_agent_snapshot(snapshot, out);
  return out;
}

std::string repair_context_json(const RepairContext& context) {
  std::string out;
  serialize_repair_context(context, out);
  return out;
}

// Puts the outer object together by hand, one field at a time, in the order of kRequestFields. A
// request with none of the four trailing fields set has twelve keys and ends with
// `planner_context_hints`; setting only `sticky_workflow` adds a thirteenth after it.
std::string write_infer_request(const InferRequest& request) {
  std::string out = "{";
  bool first = true;
  for (std::string_view field : kRequestFields) {
    bool present = false;
    Ordered value = field_value(request, field, present);
    // Skipping before the comma is written keeps a left-out field from leaving a stray separator
    // behind.
    if (!present) continue;
    if (!first) out += ',';
    first = false;
    document::append_dumped_json_string(out, std::string(field));
    out += ':';
    append_compact_json(out, value);
  }
  out += '}';
  return out;
}

// Tells a left-out field from a null one: with nothing set, `tenant_id` gives the text "null",
// while `mid_workflow` gives no value. An unknown field name also gives no value.
std::optional<std::string> infer_request_field_json(const InferRequest& request,
                                                    std::string_view field) {
  bool present = false;
  Ordered value = field_value(request, field, present);
  if (!present) return std::nullopt;
  return compact_json(value);
}

nlohmann::json infer_request_field(const InferRequest& request, std::string_view field) {
  bool present = false;
  Ordered value = field_value(request, field, present);
  // Here a left-out field, an unknown name and a field written as null all come back as JSON null.
  // Callers that must tell them apart need infer_request_field_json.
  if (!present) return nullptr;
  // Dumping and parsing again converts the ordered value to the plain JSON type, whose objects
  // sort their keys, so the writer's key order is not kept in this result.
  return nlohmann::json::parse(value.dump());
}

// The text is read into RequestRecord, whose names and rules shape the errors, and only a
// successful read is converted. A failed one returns its error with no partly filled request.
std::expected<InferRequest, types::JsonRecordError> read_infer_request(std::string_view text) {
  auto read = read_wire_record<RequestRecord>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return from_record(std::move(*read));
}

// Uses the same builder as the full request, so the hints have the same keys and omissions in both
// places.
std::string planner_context_hints_json(const PlannerContextHints& hints) {
  return compact_json(hints_value(hints));
}

std::string workflow_sticky_state_json(const WorkflowStickyState& state) {
  return compact_json(sticky_value(state));
}

// Reads the same record type that a full request nests under `sticky_workflow`, so a state stored
// alone and one sent inside a request follow the same field rules.
std::expected<WorkflowStickyState, types::JsonRecordError> read_workflow_sticky_state(
    std::string_view text) {
  auto read = read_wire_record<RequestSticky>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return WorkflowStickyState{read->enabled, std::move(read->tool_names), std::move(read->reason),
                             read->expires_at_unix_ms, read->clear_on_plain_chat};
}

std::expected<MidWorkflowContext, types::JsonRecordError> read_mid_workflow_context(
    std::string_view text) {
  auto read = read_wire_record<RequestMidWorkflow>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  MidWorkflowContext out;
  // The failures keep their order and repeats are not merged, so the same tool and fingerprint
  // listed twice gives two entries.
  for (auto& event : read->failure_events) {
    out.failure_events.push_back(
        {std::move(event.tool), std::move(event.fingerprint), std::move(event.last_detail)});
  }
  return out;
}

}  // namespace velmiros::runtime
