// The kernel's tool dispatch: every turn's tool call goes through the runtime's dispatcher with
// the agent's own workspace and exec policy, the kernel's memory substrate, one process manager
// for the daemon, the skills the agent's turn sees, and the kernel handle's approvals (which
// refuse what needs a human until a channel to one is connected, so a tool the policy names
// never runs unasked). The served MCP endpoint runs its calls through the same dispatcher on
// behalf of no agent.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/kernel_skills.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/kernel/vesk_library/library_paths.hpp"
#include "velmiros/runtime/browser/browser_manager.hpp"
#include "velmiros/runtime/tool_runner/plan_tool_runner.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"
#include "velmiros/runtime/tool_runner/tool_names.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"
#include "velmiros/runtime/web/web_fetch.hpp"
#include "velmiros/skills/skill_registry.hpp"

namespace velmiros::kernel {

namespace {

// The shell guards record each refusal in the audit trail through the caller's kernel handle.
class HandleGuardAudit final : public runtime::tools::ShellGuardAudit {
 public:
  explicit HandleGuardAudit(runtime::SharedKernelHandle handle) : handle_(std::move(handle)) {}
  void append_audit(const std::optional<std::string>& agent_id, std::string_view event,
                    std::string_view message, std::string_view outcome) override {
    handle_->append_audit(agent_id, std::string(event), std::string(message), std::string(outcome));
  }

 private:
  runtime::SharedKernelHandle handle_;
};

}  // namespace

std::function<bool(std::string_view)> Kernel::may_read_upload_of(
    const std::optional<AgentId>& caller) const {
  std::weak_ptr<UploadRegistry> weak;
  {
    std::lock_guard lock(uploads_mutex_);
    weak = uploads_;
  }
  if (!caller) return {};
  // Only an upload made for the calling agent: another agent's voice and files stay its own.
  return [weak, agent = base::to_string(*caller)](std::string_view file_id) {
    auto uploads = weak.lock();
    if (!uploads) return false;
    auto entry = uploads->entries.get(std::string(file_id));
    return entry && entry->agent_id == agent;
  };
}

runtime::ToolRunContext Kernel::tool_run_context(const std::optional<AgentId>& caller) {
  runtime::ToolRunContext base;
  base.tools.substrate = memory();
  base.tools.process_manager = processes_;
  base.tools.child_pids = agents().child_processes();
  base.tools.home_dir = config().home_dir;
  // The language library is a root that scripts and commands may name besides the workspace.
  base.tools.library_dir = config().home_dir / kLibraryFolder;
  // The kernel's own configuration, never replaced: it outlives every call that holds the kernel.
  base.tools.docker = &config().docker;
  if (mcp()) base.mcp_connections = mcp()->connections();
  {
    std::lock_guard lock(web_tools_mutex_);
    base.tools.web = web_tools_;
  }
  base.tools.browser = browser_;
  base.tools.media = media_engine_;
  base.tools.tts = tts_engine_;
  base.tools.uploads_dir = uploads_folder(config().home_dir);
  base.tools.may_read_upload = may_read_upload_of(caller);
  // The approvals are the kernel's own handle, whatever handle the turn was given.
  auto handle = agents().handle_for(caller);
  base.approvals = handle;
  base.tools.audit = std::make_shared<HandleGuardAudit>(std::move(handle));
  std::optional<std::filesystem::path> workspace;
  if (caller) {
    if (auto entry = agents().registry().agent_entry_snapshot(*caller)) {
      base.tools.workspace_root = entry->manifest.workspace;
      base.tools.exec_policy = entry->manifest.exec_policy;
      workspace = entry->manifest.workspace;
    }
  }
  // The skills the caller's turn sees: the shared ones and its workspace's.
  auto snapshot = skills_->snapshot(workspace);
  base.skill_provides = [snapshot](std::string_view name) {
    return snapshot->find_tool(name) != nullptr;
  };
  base.skill_tools =
      [snapshot, home = config().home_dir](
          std::string_view name,
          const nlohmann::json& input) -> std::optional<std::pair<std::string, bool>> {
    auto outcome = run_skill_tool(*snapshot, name, input.dump(), home);
    if (!outcome) return std::nullopt;
    return std::pair{std::move(outcome->content), outcome->is_error};
  };
  return base;
}

void Kernel::install_builtin_tool_dispatch() {
  std::weak_ptr<Kernel> weak = weak_from_this();
  // The daemon's one registry of tool-started children, the one the kernel handle offers too.
  processes_ = std::make_shared<runtime::tools::ProcessManager>(agents_->child_processes());
  const auto time_limits = runtime::make_tool_dispatch({}).time_limit;
  // The web engines with their one cache; a reload of the `web` section replaces them.
  {
    std::lock_guard lock(web_tools_mutex_);
    web_tools_ = runtime::web::make_web_tools_context(config().web);
  }
  // Its own copy of the `browser` section: sessions keep the settings they were opened with.
  // Screenshots go where the upload route serves files from.
  // Every request a page makes passes the web tools' URL gate, with its exemptions.
  runtime::browser::LaunchSettings browser_launch;
  browser_launch.allowed_hosts = config().web.fetch.ssrf_allowed_hosts;
  browser_ = std::make_shared<runtime::browser::BrowserManager>(
      config().browser, uploads_folder(config().home_dir), std::move(browser_launch));
  runtime::ToolDispatch dispatch;
  dispatch.execute = [weak](const runtime::ToolCall& call,
                            const runtime::ToolCallContext& context) -> runtime::ToolExecution {
    auto kernel = weak.lock();
    if (!kernel) return {"Error: the kernel is shutting down", true};
    runtime::ToolRunContext base =
        kernel->tool_run_context(base::parse_uuid(context.caller_agent_id));
    base.grants = context.tool_grants;
    return runtime::make_tool_dispatch(std::move(base)).execute(call, context);
  };
  dispatch.time_limit = time_limits;
  set_tool_dispatch(std::make_shared<const runtime::ToolDispatch>(std::move(dispatch)));
}

void Kernel::replace_web_config(const types::WebConfig& web) {
  auto fresh = runtime::web::make_web_tools_context(web);
  {
    std::lock_guard lock(web_tools_mutex_);
    web_tools_ = std::move(fresh);
  }
  if (browser_) browser_->set_allowed_hosts(web.fetch.ssrf_allowed_hosts);
}

std::vector<types::ToolDefinition> Kernel::served_tool_definitions() const {
  std::vector<types::ToolDefinition> tools;
  for (auto& tool : runtime::available_tool_definitions()) {
    if (runtime::builtin_tool_runs_outside_turn(tool.name)) tools.push_back(std::move(tool));
  }
  for (auto& skill : skill_summaries(*skills_->snapshot(std::nullopt))) {
    if (!skill.enabled) continue;
    for (auto& tool : skill.tools) tools.push_back(std::move(tool));
  }
  for (auto& tool : mcp_tool_definitions()) tools.push_back(std::move(tool));
  return tools;
}

std::pair<std::string, bool> Kernel::run_served_tool(const std::string& name,
                                                     const nlohmann::json& arguments) {
  // On behalf of no agent: no commands (the dispatcher denies every one without a caller), no
  // workspace (so no file writes), and the tool's own time limit around the call.
  runtime::ToolRunContext context = tool_run_context(std::nullopt);
  context.kernel = agents().handle_for(std::nullopt);
  // No human can be asked on behalf of no agent: a call the dispatcher would ask about is
  // refused at once, instead of waiting for a decision that cannot come and leaving its
  // request pending after the call. (Without an agent there is no exec policy to bypass it.)
  if (context.approvals && runtime::tool_call_needs_approval(runtime::resolve_tool_name(name),
                                                             *context.approvals, std::nullopt)) {
    return {"Execution denied: '" + name +
                "' requires human approval, which the MCP endpoint cannot ask for. The operation "
                "was not performed.",
            true};
  }
  const auto limit = runtime::tool_timeout_secs(runtime::resolve_tool_name(name));
  auto result =
      runtime::run_tool_call_within(std::move(context), "mcp-http", name, arguments, limit);
  if (!result) {
    return {"Tool '" + name + "' timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                "s",
            true};
  }
  return {std::move(result->content), result->is_error};
}

}  // namespace velmiros::kernel
