// The agent as a native inference request describes it (its memory-graph nodes, tools and plan
// limits), the context for repairing a failed plan step, and the request's policy and session
// reference. The snapshot, the limits and the repair context are written as compact JSON with
// every member, in declaration order, and read back from an object in any key order or from an
// array in declaration order; the policy and the session reference are read back from JSON
// text, every member optional.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/json_record_error.hpp"
#include "vesk/memory/memory_node.hpp"

namespace velmiros::runtime {

struct PolicyCaps {
  std::uint32_t max_steps = 32;
  std::uint32_t max_depth = 8;
  std::uint64_t max_wall_ms = 60000;
  std::uint32_t max_replan_calls = 3;
  std::vector<std::string> deny_tools;
  bool operator==(const PolicyCaps&) const = default;
};

struct AgentSnapshot {
  std::string agent_id;
  std::uint32_t snapshot_version = 0;
  std::vector<vesk::memory::VeskMemoryNode> persona;
  std::vector<vesk::memory::VeskMemoryNode> episodic;
  std::vector<vesk::memory::VeskMemoryNode> semantic;
  std::vector<vesk::memory::VeskMemoryNode> procedural;
  std::vector<std::string> tool_allowlist;
  PolicyCaps policy_caps;
  bool operator==(const AgentSnapshot&) const = default;
};

struct RepairContext {
  std::string failed_step_id;
  std::string failed_step_tool;
  std::string error_msg;
  nlohmann::json prior_outputs;  // written as it is, null included
  bool operator==(const RepairContext&) const = default;
};

// One tool failure seen in the workflow under way.
struct ToolFailureFingerprint {
  std::string tool;
  std::string fingerprint;
  std::optional<std::string> last_detail;  // written as null when absent
};

// The tool failures of a workflow in progress.
struct MidWorkflowContext {
  std::vector<ToolFailureFingerprint> failure_events;
};

// Each appends its record to `out`.
void serialize_policy_caps(const PolicyCaps& caps, std::string& out);
void serialize_agent_snapshot(const AgentSnapshot& snapshot, std::string& out);
void serialize_repair_context(const RepairContext& context, std::string& out);
void write_mid_workflow_context_json(const MidWorkflowContext& context, std::string& out);

// The tools a request allows and denies, its repair bound and whether tools are withheld.
struct InferPolicy {
  std::vector<std::string> allow_tools;
  std::vector<std::string> deny_tools;
  std::optional<std::uint32_t> max_repair_attempts;
  std::optional<bool> suppress_tools_for_turn;
  bool operator==(const InferPolicy&) const = default;
};

// The agent and the turn a request belongs to; its positional form has both elements.
struct InferSessionRef {
  std::optional<std::string> agent_id;
  std::optional<std::string> turn_id;
  bool operator==(const InferSessionRef&) const = default;
};

// Read from one whole JSON text; errors end with " at line L column C". The snapshot requires
// `agent_id` and `snapshot_version`, the repair context all four members (`prior_outputs` may be
// null); the snapshot's nodes are read in their wire form, and one node that does not read
// fails the whole snapshot.
std::expected<AgentSnapshot, types::JsonRecordError> read_agent_snapshot(std::string_view text);
std::expected<PolicyCaps, types::JsonRecordError> read_policy_caps(std::string_view text);
std::expected<RepairContext, types::JsonRecordError> read_repair_context(std::string_view text);
std::expected<InferPolicy, types::JsonRecordError> deserialize_policy(std::string_view text);
std::expected<InferSessionRef, types::JsonRecordError> deserialize_session_ref(
    std::string_view text);

}  // namespace velmiros::runtime
