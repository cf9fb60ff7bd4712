// The bodies of the native inference server's session calls (create in its bundle form, patch,
// turn) and the static fingerprint by which a stored server-side session is recognised as
// holding the static part of a new request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/drivers/native_infer_request.hpp"

namespace velmiros::runtime {

enum class ToolPatchMode : std::uint8_t { Freestyle, Deterministic, Heuristic };

// The tool ceiling of one turn.
struct ToolPatch {
  std::optional<std::string> infer_protocol_version;
  std::optional<ToolPatchMode> mode;
  std::optional<std::string> profile_id;
  std::optional<std::vector<std::string>> allowed_tools;
};

struct InferSessionTurnRequest {
  std::optional<std::string> tenant_id;
  std::optional<std::vector<InferChatMessage>> messages;
  std::optional<base::Uuid> request_id;
  std::optional<std::string> conversation_tail_hash;
  std::optional<std::uint64_t> expected_bundle_version;
  std::optional<std::string> bundle_content_hash;
  std::optional<ToolPatch> tool_patch;
  std::optional<MidWorkflowContext> mid_workflow;
};

// What changed between a session's baseline request and the current one. A section is sent
// when it differs; a section that the current request no longer has is cleared.
struct InferSessionPatch {
  std::uint64_t previous_bundle_version = 0;
  std::optional<InferConstraints> constraints;
  std::optional<std::vector<InferToolContract>> tool_contracts;
  std::optional<InferPolicy> policy;
  std::optional<InferModelHint> model;
  std::optional<InferGraphContext> graph_context;
  std::optional<AgentSnapshot> agent_snapshot;
  std::optional<RepairContext> repair_context;
  std::optional<PlannerContextHints> planner_context_hints;
  std::optional<nlohmann::json> tool_surface;
  std::optional<std::string> tenant_id;
  bool clear_graph_context = false;
  bool clear_agent_snapshot = false;
  bool clear_repair_context = false;
  bool clear_planner_context_hints = false;
  bool clear_tool_surface = false;
  std::optional<ToolPatchProfiles> tool_patch_profiles;
  bool clear_tool_patch_profiles = false;
  std::optional<WorkflowStickyState> sticky_workflow;
  bool clear_sticky_workflow = false;
};

// 16 lower-case hex digits: SipHash-1-3 (zero key) of the compact, key-sorted JSON of the
// request's thirteen static members followed by one 0xFF byte. Messages, the request id and
// the mid-workflow record do not enter it.
std::string infer_static_fingerprint(const InferRequest& request);

// The create body in its bundle form: the static bundle (tool contracts moved into
// `tool_registry`), the messages and the request id.
std::string write_infer_session_create_body(const InferRequest& request);
std::string write_infer_session_turn(const InferSessionTurnRequest& turn);
std::string write_infer_session_patch(const InferSessionPatch& patch);

// The patch from a stored baseline to the current request, against the given bundle version;
// nullopt when the change cannot be patched (the session reference or the back-end preference
// changed, or no section changed): the session is then replaced.
std::optional<InferSessionPatch> build_infer_session_patch(const InferRequest& baseline,
                                                           const InferRequest& current,
                                                           std::uint64_t previous_bundle_version);

}  // namespace velmiros::runtime
