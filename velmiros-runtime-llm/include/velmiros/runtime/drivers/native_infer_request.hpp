// The request of the native inference server (`InferRequest`) with the records it alone holds:
// the model hint, the back-end kinds, the planner's context hints and the sticky workflow
// state. Written as one compact JSON object with its keys in declaration order; read from an
// object in any key order or from an array in declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/drivers/native_infer_records.hpp"
#include "velmiros/runtime/drivers/native_infer_snapshot.hpp"
#include "velmiros/runtime/drivers/workflow_sticky_state.hpp"
#include "velmiros/types/records/json_record_error.hpp"

namespace velmiros::runtime {

enum class BackendKind : std::uint8_t { LlamaCpp, Vllm, OpenRouter, Anthropic, OpenAi, NvidiaNim };

std::string_view backend_kind_name(BackendKind kind);
std::optional<BackendKind> backend_kind_named(std::string_view name);

struct InferModelHint {
  std::optional<std::string> policy;
  std::optional<std::string> hint;
  bool operator==(const InferModelHint&) const = default;
};

struct PlannerContextHints {
  std::optional<bool> repo_intelligence_mcp_ready;
  std::optional<std::string> context_freshness;
  std::optional<bool> freshness_known_at_plan_time;
  std::optional<bool> impact_considered_prior_to_run;
  bool operator==(const PlannerContextHints&) const = default;
};

using ToolPatchProfiles = std::map<std::string, std::vector<std::string>>;

struct InferRequest {
  base::Uuid request_id = base::new_uuid_v4();
  std::optional<std::string> tenant_id;
  std::optional<InferSessionRef> session;
  InferModelHint model;
  std::vector<InferChatMessage> messages;
  std::optional<InferGraphContext> graph_context;
  InferConstraints constraints;
  InferPolicy policy;
  std::vector<BackendKind> backend_preference;
  std::optional<AgentSnapshot> agent_snapshot;
  std::optional<RepairContext> repair_context;
  std::optional<PlannerContextHints> planner_context_hints;
  std::optional<nlohmann::json> tool_surface;  // passed on as it is
  std::optional<ToolPatchProfiles> tool_patch_profiles;
  std::optional<MidWorkflowContext> mid_workflow;
  std::optional<WorkflowStickyState> sticky_workflow;
};

// The written forms the request carries.
std::string agent_snapshot_json(const AgentSnapshot& snapshot);
std::string repair_context_json(const RepairContext& context);

// Compact JSON: the first twelve keys always (null for an absent value), the last four only
// when present.
std::string write_infer_request(const InferRequest& request);
// One field as the writer gives it (null for an absent value), for field-by-field comparison.
// `field` is one of the sixteen keys; any other gives null.
nlohmann::json infer_request_field(const InferRequest& request, std::string_view field);
// The same field's compact text with its keys in written order; nullopt for a trailing field
// that is left out.
std::optional<std::string> infer_request_field_json(const InferRequest& request,
                                                    std::string_view field);

// Reads one whole JSON text; errors end with " at line L column C".
std::expected<InferRequest, types::JsonRecordError> read_infer_request(std::string_view text);

// Compact JSON of the smaller records, as the request writes them.
std::string planner_context_hints_json(const PlannerContextHints& hints);
std::string workflow_sticky_state_json(const WorkflowStickyState& state);
std::expected<WorkflowStickyState, types::JsonRecordError> read_workflow_sticky_state(
    std::string_view text);
std::expected<MidWorkflowContext, types::JsonRecordError> read_mid_workflow_context(
    std::string_view text);

}  // namespace velmiros::runtime
