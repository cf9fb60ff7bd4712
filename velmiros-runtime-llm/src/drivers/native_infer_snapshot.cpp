// The snapshot, limits and repair context written into a native inference request, and the
// readers of its policy and session reference.
#include "velmiros/runtime/drivers/native_infer_snapshot.hpp"

#include "native_infer_codecs.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {
namespace {

using Ordered = nlohmann::ordered_json;

// Starts as an explicit array, so an empty list is written as `[]`; a default-constructed value
// would be written as `null`.
Ordered strings(const std::vector<std::string>& list) {
  Ordered out = Ordered::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

// `ordered_json` keeps keys in insertion order, so the order of these assignments is the order of
// the keys on the wire.
Ordered caps_value(const PolicyCaps& caps) {
  Ordered out = Ordered::object();
  out["max_steps"] = caps.max_steps;
  out["max_depth"] = caps.max_depth;
  out["max_wall_ms"] = caps.max_wall_ms;
  out["max_replan_calls"] = caps.max_replan_calls;
  out["deny_tools"] = strings(caps.deny_tools);
  return out;
}

// The nodes in their stored wire form, spliced in as they are written.
void append_nodes(const std::vector<vesk::memory::VeskMemoryNode>& nodes, std::string& out) {
  // The node texts are joined without being parsed again, so each must already be one complete
  // JSON value. Two nodes give `[a,b]`, none gives `[]`.
  out += '[';
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ',';
    out += vesk::memory::memory_node_to_json(nodes[i]);
  }
  out += ']';
}

}  // namespace

// Appends to `out` without clearing it, which lets the snapshot writer call it in the middle of
// its own object.
void serialize_policy_caps(const PolicyCaps& caps, std::string& out) {
  out += compact_json(caps_value(caps));
}

// The outer object is written by hand so that the node texts can be spliced in. Each literal after
// the first carries its own leading comma, and a new field must do the same or the JSON breaks.
void serialize_agent_snapshot(const AgentSnapshot& snapshot, std::string& out) {
  out += "{\"agent_id\":";
  // Goes through the JSON writer so that quotes and backslashes in the id are escaped.
  out += compact_json(Ordered(snapshot.agent_id));
  out += ",\"snapshot_version\":" + std::to_string(snapshot.snapshot_version);
  out += ",\"persona\":";
  append_nodes(snapshot.persona, out);
  out += ",\"episodic\":";
  append_nodes(snapshot.episodic, out);
  out += ",\"semantic\":";
  append_nodes(snapshot.semantic, out);
  out += ",\"procedural\":";
  append_nodes(snapshot.procedural, out);
  out += ",\"tool_allowlist\":";
  out += compact_json(strings(snapshot.tool_allowlist));
  out += ",\"policy_caps\":";
  serialize_policy_caps(snapshot.policy_caps, out);
  out += '}';
}

void serialize_repair_context(const RepairContext& context, std::string& out) {
  Ordered value = Ordered::object();
  value["failed_step_id"] = context.failed_step_id;
  value["failed_step_tool"] = context.failed_step_tool;
  value["error_msg"] = context.error_msg;
  value["prior_outputs"] = context.prior_outputs;
  out += compact_json(value);
}

void write_mid_workflow_context_json(const MidWorkflowContext& context, std::string& out) {
  Ordered events = Ordered::array();
  for (const auto& event : context.failure_events) {
    Ordered value = Ordered::object();
    value["tool"] = event.tool;
    value["fingerprint"] = event.fingerprint;
    // A missing detail is written as an explicit `null`, so each event carries the same three
    // keys.
    value["last_detail"] = event.last_detail ? Ordered(*event.last_detail) : Ordered(nullptr);
    events.push_back(std::move(value));
  }
  Ordered value = Ordered::object();
  // Set even when there were no events, which gives `{"failure_events":[]}`.
  value["failure_events"] = std::move(events);
  out += compact_json(value);
}

// This reader and those below differ only in the record type they name. What input is accepted is
// decided in `read_wire_record`, and a failure comes back as the error value of the `expected`.
std::expected<AgentSnapshot, types::JsonRecordError> read_agent_snapshot(std::string_view text) {
  return read_wire_record<AgentSnapshot>(text);
}

std::expected<PolicyCaps, types::JsonRecordError> read_policy_caps(std::string_view text) {
  return read_wire_record<PolicyCaps>(text);
}

std::expected<RepairContext, types::JsonRecordError> read_repair_context(std::string_view text) {
  return read_wire_record<RepairContext>(text);
}

std::expected<InferPolicy, types::JsonRecordError> deserialize_policy(std::string_view text) {
  return read_wire_record<InferPolicy>(text);
}

std::expected<InferSessionRef, types::JsonRecordError> deserialize_session_ref(
    std::string_view text) {
  return read_wire_record<InferSessionRef>(text);
}

}  // namespace velmiros::runtime
