// Holding a turn to the verdicts of the agent-language tools (validate, compile, run): a run is
// refused until a strict validation of the same file or source succeeded; a failure stays
// pending until a matching success clears it; a turn that tries to end with a failure pending is
// sent a repair prompt, and after the third try ends with a safe reply naming the last proven
// success; and a planner's plan whose language steps carry neither code nor path is given the
// path the turn is about. All pure: the state belongs to one turn of the agent loop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/drivers/deterministic_plan.hpp"
#include "velmiros/types/messages/content_block.hpp"

namespace velmiros::runtime {

inline constexpr std::string_view kVeskRunTool = "mcp_vesk_vesk_run";
inline constexpr std::string_view kVeskCompileTool = "mcp_vesk_vesk_compile";
inline constexpr std::string_view kVeskValidateTool = "mcp_vesk_vesk_validate";

bool is_guarded_vesk_tool(std::string_view tool);

// The results of one model answer's tool calls, in call order, and each call's input by id.
struct VeskToolBatch {
  std::vector<types::ContentBlock::ToolResult> results;
  std::map<std::string, nlohmann::json> inputs;
};

struct VeskCallIdentity {
  std::optional<std::string> path;         // trimmed, backslashes as slashes
  std::optional<std::string> code_sha256;  // of the exact `code` text
  std::optional<bool> strict;
  bool operator==(const VeskCallIdentity&) const = default;
};

struct StrictValidation {
  std::optional<std::string> code_sha256;
  std::optional<std::string> path;
  bool empty() const { return !code_sha256 && !path; }
};

enum class ProvenCategory {
  StrictValidRealFile,
  MockValidOnlyStrict,
  NonStrictValidRealFile,
  MockValidOnly,
  RunCompletedRealFile,
  RunCompletedMockOnly
};
std::string_view proven_category_name(ProvenCategory category);  // "strict_valid_real_file", ...

struct VeskProvenance {
  std::string tool;
  std::string tool_use_id;
  VeskCallIdentity identity;
  ProvenCategory category = ProvenCategory::MockValidOnly;
};

struct VeskFailure {
  std::string tool;
  std::string error;  // the first 1200 characters of the failing result
  std::optional<std::string> tool_use_id;
  VeskCallIdentity identity;
  std::uint32_t repair_nudges = 0;
};

// The content, cut before "\n\n[LOOP GUARD]" and trimmed, is a JSON object whose `ok` is true.
bool tool_result_ok(std::string_view content);
VeskCallIdentity vesk_call_identity(const nlohmann::json& input);
std::optional<VeskFailure> find_vesk_tool_failure(const VeskToolBatch& batch);
bool failure_cleared_by(const VeskToolBatch& batch, const std::optional<VeskFailure>& pending,
                        bool non_strict);
void note_strict_validations(StrictValidation& record, const VeskToolBatch& batch);
std::optional<VeskProvenance> latest_vesk_provenance(const VeskToolBatch& batch);
// The refusal of a run call, if it is refused.
std::optional<std::string> mcp_run_requires_validate(std::string_view tool,
                                                     const nlohmann::json& input,
                                                     const std::optional<StrictValidation>& record,
                                                     bool non_strict);
std::string language_tool_hint(const VeskFailure& failure);
std::string vesk_failure_summary(const VeskFailure& failure,
                                 const std::optional<VeskProvenance>& provenance);
DeterministicPlan patch_infer_plan_code_path(DeterministicPlan plan, std::string_view user_message);

}  // namespace velmiros::runtime
