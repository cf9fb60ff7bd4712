// The table of the routes' replies to failed kernel operations.
#include "routes/kernel_error_replies.hpp"

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"

namespace velmiros::api::routes {
namespace {

using Kind = kernel::KernelErrorKind;

constexpr std::string_view kDeliveryFailed = "Message delivery failed";
constexpr std::string_view kDatabaseHint = "Check database health.";
constexpr std::string_view kMemoryFailed = "Memory operation failed";
constexpr std::string_view kMemoryHint = "Check SQLite / memory store health.";

constexpr std::string_view kAnyStep{};
constexpr bool kAnyKind = true, kThisKind = false;
constexpr auto kText = ReplyDetail::text, kPayload = ReplyDetail::payload;

constexpr KernelErrorReply kReplies[] = {
    {kMessagePath, kAnyStep, kThisKind, Kind::AgentNotFound, 404, kDeliveryFailed,
     "The agent may have been stopped; refresh GET /api/agents."},
    {kMessagePath, kAnyStep, kThisKind, Kind::QuotaExceeded, 429, kDeliveryFailed,
     "Budget or provider rate limit — check /api/budget and provider health."},
    {kMessagePath, kAnyStep, kAnyKind, Kind::Internal, 500, kDeliveryFailed,
     "Check provider keys, model availability, and daemon logs for this request_id."},
    {kSessionsPath, kAnyStep, kAnyKind, Kind::Internal, 500, "List sessions failed", kDatabaseHint},
    {kSessionsPath, kCreateStep, kAnyKind, Kind::Internal, 500, "Create session failed",
     "Check database health and agent state."},
    {kByLabelPath, kAnyStep, kAnyKind, Kind::Internal, 500, "Session lookup failed", kDatabaseHint},
    {kSwitchPath, kAnyStep, kAnyKind, Kind::Internal, 500, "Switch session failed",
     "Verify the session belongs to this agent."},
    {kResetPath, kAnyStep, kAnyKind, Kind::Internal, 500, "Session reset failed", {}},
    {kHistoryPath, kAnyStep, kAnyKind, Kind::Internal, 500, "Clear history failed", {}},
    {kSkillsPath, kAnyStep, kAnyKind, Kind::Internal, 400, "Set agent skills failed",
     "Use names from GET /api/agents/:id/skills available list."},
    {kStopPath, kAnyStep, kAnyKind, Kind::Internal, 500, "Stop run failed", {}},
    {kDeletePath, kAnyStep, kAnyKind, Kind::Internal, 404, "Agent not found or already terminated",
     "The agent may have exited; refresh GET /api/agents."},
    {kPatchPath, kRenameStep, kAnyKind, Kind::Internal, 400, "Agent name update failed",
     "Check naming rules and uniqueness."},
    {kPatchPath,
     kDescriptionStep,
     kAnyKind,
     Kind::Internal,
     400,
     "Agent description update failed",
     {}},
    {kPatchPath, kModelStep, kAnyKind, Kind::Internal, 400, "Agent model update failed",
     "Verify provider/model in config and GET /api/providers."},
    {kPatchPath,
     kSystemPromptStep,
     kAnyKind,
     Kind::Internal,
     400,
     "System prompt update failed",
     {}},
    {kConfigPath, kRenameStep, kAnyKind, Kind::Internal, 409, "Name update failed", {}},
    {kConfigPath, kModelStep, kAnyKind, Kind::Internal, 500, "Model update failed", {}},
    {kUpdatePath, kAnyStep, kThisKind, Kind::AgentNotFound, 404, "Agent not found", kListIdsHint,
     kPayload},
    {kUpdatePath, kAnyStep, kThisKind, Kind::Config, 400, "Manifest rejected",
     "The manifest name must match the agent. Use PATCH /api/agents/:id to rename.", kPayload},
    {kUpdatePath, kAnyStep, kAnyKind, Kind::Internal, 500, "Manifest update failed",
     "Check daemon logs and retry."},
    {kClonePath, kAnyStep, kThisKind, Kind::AgentAlreadyExists, 409, "Agent already exists",
     "Choose another new_name; GET /api/agents lists the names in use."},
    {kClonePath,
     kAnyStep,
     kAnyKind,
     Kind::Internal,
     500,
     "Clone failed",
     {},
     kText,
     "Clone spawn failed: "},
    {kMcpPath, kAnyStep, kAnyKind, Kind::Internal, 400, "Set MCP servers failed",
     "Use server names from connected MCP tools."},
    {kToolsPath, kAnyStep, kAnyKind, Kind::Internal, 500, "Update tool filters failed", {}},
    {kModelPath, kAnyStep, kAnyKind, Kind::Internal, 500, "Set model failed",
     "Verify the model exists in GET /api/models."},
    // The OpenAI-compatible reply has its own body; it takes the status and message.
    {kCompletionsPath, kAnyStep, kAnyKind, Kind::Internal, 500, kAgentFailed, {}},
    {kKvListPath, kAnyStep, kAnyKind, Kind::Internal, 500, kMemoryFailed, kMemoryHint},
    {kKvKeyPath, kAnyStep, kAnyKind, Kind::Internal, 500, kMemoryFailed, kMemoryHint},
    {kSessionPath, kAnyStep, kAnyKind, Kind::Internal, 500, "Session delete failed",
     "Check database health and daemon logs."},
    {kSessionLabelPath, kAnyStep, kAnyKind, Kind::Internal, 500, "Session label update failed",
     "Check database health and whether the session exists."},
    {kAgentBudgetPath, kAnyStep, kAnyKind, Kind::Internal, 404, "Agent budget update failed",
     "Verify the agent exists and manifest resources are valid."},
};

// Never met while every route of this file has its row (tested).
constexpr KernelErrorReply kUnlisted{{},  kAnyStep,         kAnyKind, Kind::Internal,
                                     500, "Internal error", {}};

}  // namespace

const KernelErrorReply& kernel_error_reply(std::string_view path,
                                           const kernel::KernelOpError& error,
                                           std::string_view step) {
  const KernelErrorReply* fallback = nullptr;
  for (const auto& row : kReplies) {
    if (row.path != path || row.step != step) continue;
    if (row.any_kind) {
      fallback = &row;
    } else if (!error.boot_failed && row.kind == error.error.kind) {
      return row;
    }
  }
  return fallback ? *fallback : kUnlisted;
}

Response kernel_error_response(const std::string& request_id, std::string_view path,
                               const kernel::KernelOpError& error, std::string_view step) {
  const KernelErrorReply& row = kernel_error_reply(path, error, step);
  std::optional<std::string> hint;
  if (!row.hint.empty()) hint = std::string(row.hint);
  const bool payload = row.detail == ReplyDetail::payload && !error.boot_failed;
  std::string detail =
      std::string(row.detail_prefix) + (payload ? error.error.message : error.text());
  return api_error(row.status, request_id, std::string(path), std::string(row.error),
                   std::move(detail), std::move(hint));
}

Response kernel_error_response(const Request& request, std::string_view path,
                               const kernel::KernelOpError& error, std::string_view step) {
  return kernel_error_response(request.request_id.value_or("unknown"), path, error, step);
}

Response kernel_gone_response(const Request& request, std::string_view path) {
  return kernel_error_response(request, path,
                               kernel::KernelError::of(kernel::KernelErrorKind::ShuttingDown));
}

}  // namespace velmiros::api::routes
