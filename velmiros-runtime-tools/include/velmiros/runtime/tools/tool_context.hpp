// What every tool receives with each call besides its JSON input: one context record, built by
// the dispatcher per call whichever family the tool belongs to (files, memory, knowledge and
// workspace actions; processes, shell, scripts, patches and containers), and what every tool
// answers: a text for the model, or an error text (which the dispatcher shows behind "Error: ").
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/runtime/kernel_handle_error.hpp"
#include "velmiros/types/config/docker_sandbox.hpp"
#include "velmiros/types/config/exec_policy.hpp"

namespace velmiros::memory {
class MemorySubstrate;
}

namespace velmiros::runtime {
class KernelHandle;
class SharedOrchestrationContext;
namespace web {
struct WebToolsContext;
}
namespace browser {
class BrowserManager;
}
namespace media {
class MediaEngine;
class TtsEngine;
}  // namespace media
class McpConnectionList;
}  // namespace velmiros::runtime

namespace velmiros::runtime::tools {

class ProcessManager;
class ChildPidRegistry;

// Where the shell guards record their refusals; the kernel handle implements it.
class ShellGuardAudit {
 public:
  virtual ~ShellGuardAudit() = default;
  // One audit entry of action ShellExec: the agent (absent: "unknown"), the guard event
  // ("pid_enforce", "path_enforce", "path_warn"), the message and the outcome word.
  virtual void append_audit(const std::optional<std::string>& agent_id, std::string_view event,
                            std::string_view message, std::string_view outcome) = 0;
};

struct ToolContext {
  std::optional<std::string> agent_id;  // absent: the tools act for the owner "default"
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> library_dir;  // the `vesk-library` folder
  // The daemon's home directory: absolute reads may reach it, its secrets, databases and the
  // other agents' folders never.
  std::optional<std::filesystem::path> home_dir;
  // The shared stores; memory and knowledge tools refuse to work without them.
  std::shared_ptr<const memory::MemorySubstrate> substrate;
  // Further variable names the agent's manifest lets its children inherit.
  std::vector<std::string> extra_env_names;
  // Gates every program a tool starts; its `extra_allowed_path_prefixes` are further places
  // scripts may be run from.
  std::optional<types::ExecPolicy> exec_policy;
  std::shared_ptr<ProcessManager> process_manager;
  std::shared_ptr<ChildPidRegistry> child_pids;
  std::shared_ptr<ShellGuardAudit> audit;
  const types::DockerSandboxConfig* docker = nullptr;
  // Where children's inherited variables come from; null: the process-wide map.
  const base::EnvMap* environment = nullptr;
  // The longest a tool waits for the stores.
  std::chrono::milliseconds wait_limit = std::chrono::seconds(60);
  std::stop_token stop;  // the turn's stop request
  // Pause and restart the call's own time limit around a wait that is bounded elsewhere (a
  // human's decision, a coordination whose tasks carry their own limits); none outside a turn.
  std::function<void()> hold_time_limit;
  std::function<void()> restart_time_limit;
  // The kernel, bound to the calling agent, as the agent, orchestration, task, hand, schedule,
  // event and agent-to-agent tools reach it; none: no kernel runs in this process.
  std::shared_ptr<KernelHandle> kernel;
  // The calling turn's orchestration context, shared by all its calls; none outside one.
  std::shared_ptr<SharedOrchestrationContext> orchestration_slot;
  // The kernel's web engines; absent: web_search and web_fetch make plain requests of their own.
  std::shared_ptr<const web::WebToolsContext> web;
  // The process's browser sessions; none: the browser tools are not available.
  std::shared_ptr<browser::BrowserManager> browser;
  // The kernel's speech-to-text and text-to-speech engines; none: the tools that need one
  // refuse.
  std::shared_ptr<const media::MediaEngine> media;
  std::shared_ptr<const media::TtsEngine> tts;
  // The folder GET /api/uploads/{file_id} serves; none: the media tools keep no upload copy.
  std::optional<std::filesystem::path> uploads_dir;
  // Whether the calling agent may read the upload of this id; none: no upload is read.
  std::function<bool(std::string_view file_id)> may_read_upload;
  // The kernel's live MCP connections; none: the e-mail and MCP tools have no server.
  std::shared_ptr<const McpConnectionList> mcp_connections;

  std::string owner() const { return agent_id.value_or("default"); }
  const base::EnvMap& env() const;
};

using ToolResult = std::expected<std::string, std::string>;

// A kernel handle operation's reply as the tool's answer: its failure shows its text unchanged.
inline ToolResult handle_tool_result(HandleResult<std::string> reply) {
  if (reply) return std::move(*reply);
  return std::unexpected(std::move(reply.error().message));
}

// A tool handler: routed to by its name.
using ToolHandler = ToolResult (*)(const nlohmann::json& input, const ToolContext& context);

}  // namespace velmiros::runtime::tools
