// How the routes answer a failed kernel operation: one table, per route, of the status and hint
// that each kernel error kind gets, and those of every kind the route does not tell apart. The
// reply is decided by the error's kind, never by its text; the text is the reply's detail.
#pragma once

#include <string>
#include <string_view>

#include "velmiros/api/server/http_message.hpp"
#include "velmiros/kernel/kernel_error.hpp"

namespace velmiros::api::routes {

inline constexpr std::string_view kMessagePath = "/api/agents/:id/message";
inline constexpr std::string_view kSessionsPath = "/api/agents/:id/sessions";
inline constexpr std::string_view kByLabelPath = "/api/agents/:id/sessions/by-label/:label";
inline constexpr std::string_view kSwitchPath = "/api/agents/:id/sessions/:session_id/switch";
inline constexpr std::string_view kResetPath = "/api/agents/:id/session/reset";
inline constexpr std::string_view kHistoryPath = "/api/agents/:id/history";
inline constexpr std::string_view kSkillsPath = "/api/agents/:id/skills";
inline constexpr std::string_view kStopPath = "/api/agents/:id/stop";
inline constexpr std::string_view kDeletePath = "/api/agents/:id";
inline constexpr std::string_view kKvListPath = "/api/memory/agents/:id/kv";
inline constexpr std::string_view kKvKeyPath = "/api/memory/agents/:id/kv/:key";
inline constexpr std::string_view kSessionPath = "/api/sessions/:id";
inline constexpr std::string_view kSessionLabelPath = "/api/sessions/:id/label";
inline constexpr std::string_view kAgentBudgetPath = "/api/budget/agents/:id";
inline constexpr std::string_view kPatchPath = "/api/agents/:id";
inline constexpr std::string_view kConfigPath = "/api/agents/:id/config";
inline constexpr std::string_view kUpdatePath = "/api/agents/:id/update";
inline constexpr std::string_view kClonePath = "/api/agents/:id/clone";
inline constexpr std::string_view kMcpPath = "/api/agents/:id/mcp_servers";
inline constexpr std::string_view kToolsPath = "/api/agents/:id/tools";
inline constexpr std::string_view kModelPath = "/api/agents/:id/model";
inline constexpr std::string_view kCompletionsPath = "/v1/chat/completions";
// The message of every failed answer of kCompletionsPath, whole or streamed.
inline constexpr std::string_view kAgentFailed = "Agent processing failed";

// The steps of the routes that answer several kernel operations differently; a route with one
// operation has the empty step.
inline constexpr std::string_view kCreateStep = "create";  // POST of kSessionsPath
inline constexpr std::string_view kRenameStep = "name";
inline constexpr std::string_view kDescriptionStep = "description";
inline constexpr std::string_view kModelStep = "model";
inline constexpr std::string_view kSystemPromptStep = "system_prompt";

// What the reply's detail holds: the error's text ("Agent not found: <id>"), or its payload
// alone (the id).
enum class ReplyDetail { text, payload };

// The `error` member, status and hint (empty: none) of one route's failure reply, and the kernel
// error kind it is for; `any_kind` rows cover every kind the route lists no row for, a failed
// boot and a kernel that is gone. `step` tells apart the operations of one route.
struct KernelErrorReply {
  std::string_view path;
  std::string_view step;
  bool any_kind = false;
  kernel::KernelErrorKind kind = kernel::KernelErrorKind::Internal;
  unsigned status = 500;
  std::string_view error;
  std::string_view hint;
  ReplyDetail detail = ReplyDetail::text;
  // Written ahead of the detail.
  std::string_view detail_prefix;
};

// The row for `error` on `path` and `step`: its kind's row, else the `any_kind` row (every path
// and step above has one).
const KernelErrorReply& kernel_error_reply(std::string_view path,
                                           const kernel::KernelOpError& error,
                                           std::string_view step = {});

// The JSON error reply of that row, with the row's detail of the error.
Response kernel_error_response(const Request& request, std::string_view path,
                               const kernel::KernelOpError& error, std::string_view step = {});
// The same for a reply completed after its request's handler returned, by the request's id.
Response kernel_error_response(const std::string& request_id, std::string_view path,
                               const kernel::KernelOpError& error, std::string_view step = {});

// The reply of a route whose kernel has shut down ("Shutdown in progress").
Response kernel_gone_response(const Request& request, std::string_view path);

}  // namespace velmiros::api::routes
