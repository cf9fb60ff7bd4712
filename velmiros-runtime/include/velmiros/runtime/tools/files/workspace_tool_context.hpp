// What one call of a workspace tool (files, memory, knowledge graph, workspace actions) sees of
// its surroundings, and the one shape every such handler has, so that the tool dispatcher can
// route to a handler by name: the call's JSON input plus this context in, the result text or the
// error text out.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::memory {
class MemorySubstrate;
}

namespace velmiros::runtime::tools {

// Success text, or the error text that the dispatcher shows as "Error: ...".
using ToolOutcome = std::expected<std::string, std::string>;

struct WorkspaceToolContext;

// The gate that decides whether a program may be started for this call: nothing to go ahead,
// or the refusal text, which becomes the tool's error unchanged. The exec policy of the shell
// tools plugs in here; without a gate nothing extra is checked.
using ExecPolicyGate = std::function<std::optional<std::string>(
    const std::string& program, const std::vector<std::string>& args,
    const WorkspaceToolContext& context)>;

// The script runner that workspace actions call with the input they build. Left empty, the
// built-in one-shot runner of the workspace-action tools is used.
using ScriptRunHandler =
    std::function<ToolOutcome(const nlohmann::json& input, const WorkspaceToolContext& context)>;

struct WorkspaceToolContext {
  // The calling agent; absent for calls that arrive without one.
  std::optional<std::string> agent_id;
  // The calling agent's workspace. File and workspace-action tools refuse to work without it.
  std::optional<std::filesystem::path> workspace_root;
  // The `vesk-library` folder of the home directory, read through the `vesk-library/` prefix.
  std::optional<std::filesystem::path> library_dir;
  // The daemon's home directory: absolute reads may reach it, its secrets, databases and the
  // other agents' folders never.
  std::optional<std::filesystem::path> home_dir;
  // The shared stores; memory and knowledge tools refuse to work without them.
  std::shared_ptr<const memory::MemorySubstrate> substrate;
  // The exec policy's `extra_allowed_path_prefixes`: further places scripts may be run from.
  std::vector<std::string> extra_allowed_path_prefixes;
  ExecPolicyGate exec_gate;
  ScriptRunHandler script_run;
  // The longest a tool waits for the stores or for a child process it started.
  std::chrono::milliseconds wait_limit = std::chrono::seconds(60);
  std::stop_token stop;
};

// Every handler of this folder has this signature.
using WorkspaceToolHandler = ToolOutcome (*)(const nlohmann::json& input,
                                             const WorkspaceToolContext& context);

}  // namespace velmiros::runtime::tools
