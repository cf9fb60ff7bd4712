// The table of the routes' replies to failed kernel operations.
#include "routes/kernel_error_replies.hpp"

#include "velmiros/api/api_error.hpp"

namespace velmiros::api::routes {
namespace {

using Kind = kernel::KernelErrorKind;

constexpr std::string_view kDeliveryFailed = "Message delivery failed";
constexpr std::string_view kDatabaseHint = "Check database health.";
constexpr std::string_view kMemoryFailed = "Memory operation failed";
constexpr std::string_view kMemoryHint = "Check SQLite / memory store health.";

constexpr KernelErrorReply kReplies[] = {
    {kMessagePath, false, Kind::AgentNotFound, 404, kDeliveryFailed,
     "The agent may have been stopped; refresh GET /api/agents."},
    {kMessagePath, false, Kind::QuotaExceeded, 429, kDeliveryFailed,
     "Budget or provider rate limit — check /api/budget and provider health."},
    {kMessagePath, true, Kind::Internal, 500, kDeliveryFailed,
     "Check provider keys, model availability, and daemon logs for this request_id."},
    {kSessionsPath, true, Kind::Internal, 500, "List sessions failed", kDatabaseHint},
    {kByLabelPath, true, Kind::Internal, 500, "Session lookup failed", kDatabaseHint},
    {kSwitchPath, true, Kind::Internal, 500, "Switch session failed",
     "Verify the session belongs to this agent."},
    {kResetPath, true, Kind::Internal, 500, "Session reset failed", {}},
    {kHistoryPath, true, Kind::Internal, 500, "Clear history failed", {}},
    {kSkillsPath, true, Kind::Internal, 400, "Set agent skills failed",
     "Use names from GET /api/agents/:id/skills available list."},
    {kStopPath, true, Kind::Internal, 500, "Stop run failed", {}},
    {kDeletePath, true, Kind::Internal, 404, "Agent not found or already terminated",
     "The agent may have exited; refresh GET /api/agents."},
    {kKvListPath, true, Kind::Internal, 500, kMemoryFailed, kMemoryHint},
    {kKvKeyPath, true, Kind::Internal, 500, kMemoryFailed, kMemoryHint},
    {kSessionPath, true, Kind::Internal, 500, "Session delete failed",
     "Check database health and daemon logs."},
    {kSessionLabelPath, true, Kind::Internal, 500, "Session label update failed",
     "Check database health and whether the session exists."},
    {kAgentBudgetPath, true, Kind::Internal, 404, "Agent budget update failed",
     "Verify the agent exists and manifest resources are valid."},
};

// Never met while every route of this file has its row (tested).
constexpr KernelErrorReply kUnlisted{{}, true, Kind::Internal, 500, "Internal error", {}};

}  // namespace

const KernelErrorReply& kernel_error_reply(std::string_view path,
                                           const kernel::KernelOpError& error) {
  const KernelErrorReply* fallback = nullptr;
  for (const auto& row : kReplies) {
    if (row.path != path) continue;
    if (row.any_kind) {
      fallback = &row;
    } else if (!error.boot_failed && row.kind == error.error.kind) {
      return row;
    }
  }
  return fallback ? *fallback : kUnlisted;
}

Response kernel_error_response(const std::string& request_id, std::string_view path,
                               const kernel::KernelOpError& error) {
  const KernelErrorReply& row = kernel_error_reply(path, error);
  std::optional<std::string> hint;
  if (!row.hint.empty()) hint = std::string(row.hint);
  return api_error(row.status, request_id, std::string(path), std::string(row.error), error.text(),
                   std::move(hint));
}

Response kernel_error_response(const Request& request, std::string_view path,
                               const kernel::KernelOpError& error) {
  return kernel_error_response(request.request_id.value_or("unknown"), path, error);
}

Response kernel_gone_response(const Request& request, std::string_view path) {
  return kernel_error_response(request, path,
                               kernel::KernelError::of(kernel::KernelErrorKind::ShuttingDown));
}

}  // namespace velmiros::api::routes
