// The kernel's side of a Python agent's turn.
#include "velmiros/kernel/turns/python_agent_turn.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/runtime/child_process/home_fence.hpp"
#include "velmiros/runtime/python_runtime/python_runtime.hpp"
#include "velmiros/types/config/home_protected.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

constexpr std::uint64_t kMinTimeoutSecs = 30;
constexpr std::string_view kPythonToolName = "python_agent";

// True when `path` lies inside `folder`, both made canonical as far as they exist.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  const fs::path root = fs::weakly_canonical(folder, error);
  if (error) return false;
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

// A script runs from the agent's own workspace or from a folder of the home that the daemon
// does not keep for itself; the child cannot read anything else there (the fence of tool
// processes), and another agent's folder or the daemon's data is no place to run code from.
bool script_place_allowed(const fs::path& script, const fs::path& home,
                          const std::optional<fs::path>& workspace) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(script, error);
  if (error) return false;
  if (workspace && lies_inside(resolved, *workspace)) return true;
  if (!lies_inside(resolved, home)) return false;
  const fs::path relative = resolved.lexically_relative(fs::weakly_canonical(home, error));
  std::vector<std::string> segments;
  for (const auto& part : relative) segments.push_back(part.string());
  return types::classify_home_path(segments) == types::HomeEntryClass::Open;
}

void record_phase(const PythonTurnHost& host, const base::Uuid& id,
                  const runtime::TurnPhase& phase) {
  if (host.phases) record_turn_phase(*host.phases, id, phase);
}

KernelOpError python_failure(const runtime::PythonError& error) {
  return KernelError::internal("Python execution failed: " + error.text());
}

}  // namespace

std::uint64_t python_turn_timeout_secs(std::uint64_t max_cpu_time_ms) {
  return std::max<std::uint64_t>(max_cpu_time_ms / 1000, kMinTimeoutSecs);
}

KernelOpResult<runtime::AgentLoopResult> run_python_agent(const PythonTurnHost& host,
                                                          const AgentEntry& entry,
                                                          std::string_view message,
                                                          const base::Uuid& agent_id) {
  // 1. The script path: what follows "python:", under the home when it is relative.
  const std::string& module = entry.manifest.module;
  const std::string named =
      module.starts_with(kPythonModulePrefix) ? module.substr(kPythonModulePrefix.size()) : "";
  fs::path script(named);
  if (!named.empty() && script.is_relative()) script = host.home_dir / script;
  const std::string script_text = script.string();
  logger().info("Executing Python agent", {{"agent", entry.name}, {"path", script_text}});

  // 2. The settings: the probed interpreter, the script's folder, the quota's time limit.
  runtime::PythonConfig config = runtime::probe_python_version();
  config.timeout_secs = python_turn_timeout_secs(entry.manifest.resources.max_cpu_time_ms);
  const fs::path folder = script.parent_path();
  config.working_dir = folder.empty() ? std::string(".") : folder.string();
  const nlohmann::json context = {{"agent_name", entry.name},
                                  {"system_prompt", entry.manifest.model.system_prompt}};

  // 3. The run, with the agent in its tool phase while the script runs.
  record_phase(host, agent_id, runtime::TurnPhase::tool_use(std::string(kPythonToolName)));
  auto reply = [&]() -> std::expected<runtime::PythonResult, runtime::PythonError> {
    if (auto valid = runtime::validate_script_path(script_text); !valid)
      return std::unexpected(valid.error());
    if (!named.empty() && !script_place_allowed(script, host.home_dir, entry.manifest.workspace)) {
      return std::unexpected(runtime::PythonError::of(
          runtime::PythonErrorKind::ScriptNotFound,
          "Script must lie in the agent's workspace or an open folder of the home: " +
              script_text));
    }
    runtime::PythonRunGuards guards;
    guards.fence = runtime::tools::home_child_fence(host.home_dir, entry.manifest.workspace);
    return runtime::run_python_script(script_text, base::to_string(agent_id), message, context,
                                      config, guards);
  }();

  // 4. The outcome: a reply with zero usage, or the error with the phase cleared.
  if (!reply) {
    record_phase(host, agent_id, runtime::TurnPhase::error(reply.error().text()));
    return std::unexpected(python_failure(reply.error()));
  }
  logger().info("Python agent execution complete", {{"agent", entry.name}});
  record_phase(host, agent_id, runtime::TurnPhase::done());
  runtime::AgentLoopResult result;
  result.response = std::move(reply->response);
  return result;
}

}  // namespace velmiros::kernel
