// The snapshot, limits and repair context written into a native inference request, and the
// readers of its policy and session reference.
#include "velmiros/runtime/drivers/native_infer_snapshot.hpp"

#include "native_infer_codecs.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

BOOST_DESCRIBE_STRUCT(InferPolicy, (),
                      (allow_tools, deny_tools, max_repair_attempts, suppress_tools_for_turn))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const InferPolicy*) {
  return "Policy";
}
BOOST_DESCRIBE_STRUCT(InferSessionRef, (), (agent_id, turn_id))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const InferSessionRef*) {
  return "SessionRef";
}

}  // namespace velmiros::runtime

// A session reference in its positional form names both the agent and the turn; its object form
// may leave either out.
template <>
struct velmiros::document::ValueCodec<velmiros::runtime::InferSessionRef> {
  static std::expected<velmiros::runtime::InferSessionRef, ReadError> read(const Value& v,
                                                                           const ReadOptions& o) {
    if (v.is_array() && v.as_array().size() < 2) {
      ReadError e =
          read_errors::invalid_length(v.as_array().size(), "struct SessionRef with 2 elements");
      e.position = v.end;
      e.end_position = v.end;
      return std::unexpected(std::move(e));
    }
    return read_record<velmiros::runtime::InferSessionRef>(v, o);
  }
  static Value write(const velmiros::runtime::InferSessionRef& r, const WriteOptions& o) {
    return write_record(r, o);
  }
};

namespace velmiros::runtime {
namespace {

using Ordered = nlohmann::ordered_json;

Ordered strings(const std::vector<std::string>& list) {
  Ordered out = Ordered::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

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
  out += '[';
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ',';
    out += vesk::memory::memory_node_to_json(nodes[i]);
  }
  out += ']';
}

}  // namespace

void serialize_policy_caps(const PolicyCaps& caps, std::string& out) {
  out += compact_json(caps_value(caps));
}

void serialize_agent_snapshot(const AgentSnapshot& snapshot, std::string& out) {
  out += "{\"agent_id\":";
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

void serialize_mid_workflow_context(const MidWorkflowContext& context, std::string& out) {
  Ordered events = Ordered::array();
  for (const auto& event : context.failure_events) {
    Ordered value = Ordered::object();
    value["tool"] = event.tool;
    value["fingerprint"] = event.fingerprint;
    value["last_detail"] = event.last_detail ? Ordered(*event.last_detail) : Ordered(nullptr);
    events.push_back(std::move(value));
  }
  Ordered value = Ordered::object();
  value["failure_events"] = std::move(events);
  out += compact_json(value);
}

std::expected<AgentSnapshot, std::string> read_agent_snapshot(std::string_view text) {
  return read_wire_record<AgentSnapshot>(text);
}

std::expected<PolicyCaps, std::string> read_policy_caps(std::string_view text) {
  return read_wire_record<PolicyCaps>(text);
}

std::expected<RepairContext, std::string> read_repair_context(std::string_view text) {
  return read_wire_record<RepairContext>(text);
}

std::expected<InferPolicy, std::string> deserialize_policy(std::string_view text) {
  return read_wire_record<InferPolicy>(text);
}

std::expected<InferSessionRef, std::string> deserialize_session_ref(std::string_view text) {
  return read_wire_record<InferSessionRef>(text);
}

}  // namespace velmiros::runtime
