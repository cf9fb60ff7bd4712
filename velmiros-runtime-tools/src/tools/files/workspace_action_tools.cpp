// The workspace-action tools. `workspace_action` turns a stored action into one call of the
// script tool `script_run`, which applies the program gates and runs one-shot or as a daemon.
#include "velmiros/runtime/tools/files/workspace_action_tools.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs, stores, lists and deletes the named actions kept in a workspace's contract file. Each tool
// checks for a workspace root, reads its parameters from the JSON input, calls the contract
// functions and answers with compact JSON. Running an action merges the stored values with those
// of the call, hands the result to a script runner and adds the action's name and contract path to
// the runner's output. Nothing is cached here: each call goes back to the contract functions.
json summaries_json(const WorkspaceContract& contract) {
  // An absent value becomes JSON null, so each entry in the list has the same five keys.
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? json(*text) : json();
  };
  json list = json::array();
  for (const auto& summary : summarize_workspace_actions(contract)) {
    list.push_back({{"name", summary.name},
                    {"description", optional_text(summary.description)},
                    {"script", summary.script},
                    {"mode", optional_text(summary.mode)},
                    {"language", optional_text(summary.language)}});
  }
  return list;
}

}  // namespace

// The runner is a parameter, and the merge does not depend on which one is given; workspace_action
// passes script_run. The contract is loaded on each call, so an edit takes effect at the next run.
ToolResult run_workspace_action(const json& input, const ToolContext& context,
                                const ScriptRunHandler& script_runner) {
  if (!context.workspace_root) {
    return std::unexpected(std::string("workspace_action: workspace_root is required"));
  }
  auto name = string_member(input, "action");
  if (!name)
    return std::unexpected(std::string("workspace_action: missing required `action` parameter"));

  std::vector<std::string> call_args = string_elements(input, "args");
  std::map<std::string, std::string> call_env = string_entries(input, "env");
  std::optional<std::string> call_mode = string_member(input, "mode");
  std::optional<std::uint64_t> call_timeout = non_negative_member(input, "timeout_seconds");
  // The second spelling is read only when the first gave no value, so `timeout_seconds` wins if
  // both are present.
  if (!call_timeout) call_timeout = non_negative_member(input, "timeout_secs");

  auto contract = load_workspace_action_contract(*context.workspace_root);
  if (!contract) return std::unexpected(contract.error());
  auto found = contract->actions.find(*name);
  if (found == contract->actions.end()) {
    return std::unexpected(
        fmt::format("workspace_action: action `{}` not found in velmiros.toml", *name));
  }
  const WorkspaceAction& action = found->second;

  json runner_input = json::object();
  runner_input["script"] = action.script;
  std::vector<std::string> args = action.args;
  // Call arguments follow the stored ones and do not replace them: stored `a` with `b` from the
  // call gives `a`, `b`.
  args.insert(args.end(), call_args.begin(), call_args.end());
  if (!args.empty()) runner_input["args"] = args;
  std::map<std::string, std::string> env = action.env;
  // Here the call wins per key: stored `X=1`, `Y=2` with `X=3` from the call gives `X=3`, `Y=2`.
  for (auto& [key, value] : call_env) env[key] = std::move(value);
  if (!env.empty()) runner_input["env"] = env;
  if (action.cwd) runner_input["cwd"] = *action.cwd;
  if (action.language) runner_input["language"] = *action.language;
  if (action.health_check)
    runner_input["health_check"] = health_check_to_json(*action.health_check);
  // The order is the call's mode, then the stored one, then `oneshot`. The call's mode is passed
  // on as given, without the check that stored modes go through.
  runner_input["mode"] = call_mode ? *call_mode : action.mode.value_or("oneshot");
  // Tests whether a timeout is present, not its value, so an explicit 0 is passed on. With neither
  // a call nor a stored timeout the key is left out, and the choice stays with the runner.
  if (auto timeout = call_timeout ? call_timeout : action.timeout_seconds) {
    runner_input["timeout_seconds"] = *timeout;
  }

  auto ran = script_runner(runner_input, context);
  if (!ran) return std::unexpected(ran.error());

  // The result must be an object before the member below is added, since indexing an array or a
  // string by key throws. Text that is not JSON is wrapped as `raw`, and JSON of another type,
  // such as `[1,2]`, as `result`.
  json result = base::parse_json_or_discarded(*ran);
  if (result.is_discarded()) {
    result = json{{"raw", *ran}};
  } else if (!result.is_object()) {
    result = json{{"result", std::move(result)}};
  }
  // Replaces a member of the same name if the runner's output already had one.
  result["workspace_action"] = {
      {"name", *name}, {"contract_path", path_text(contract_path(*context.workspace_root))}};
  return compact_json(result);
}

ToolResult workspace_action(const json& input, const ToolContext& context) {
  return run_workspace_action(input, context, script_run);
}

// Stores a complete action. An existing one of that name is replaced and not merged, so an
// optional member left out of the input is also gone from the stored action.
ToolResult workspace_action_set(const json& input, const ToolContext& context) {
  if (!context.workspace_root) {
    return std::unexpected(std::string("workspace_action_set: workspace_root is required"));
  }
  auto name = string_member(input, "action");
  if (!name) {
    return std::unexpected(
        std::string("workspace_action_set: missing required `action` parameter"));
  }
  auto script = string_member(input, "script");
  if (!script) {
    return std::unexpected(
        std::string("workspace_action_set: missing required `script` parameter"));
  }

  WorkspaceAction action;
  action.script = *script;
  action.description = string_member(input, "description");
  action.args = string_elements(input, "args");
  action.env = string_entries(input, "env");
  action.cwd = string_member(input, "cwd");
  action.language = string_member(input, "language");
  action.mode = string_member(input, "mode");
  action.timeout_seconds = non_negative_member(input, "timeout_seconds");
  // An object, or the array of its three members; any other value means no health check.
  if (auto check = input.find("health_check");
      check != input.end() && (check->is_object() || check->is_array())) {
    // Read strictly: a malformed check ends the call before the contract is touched.
    auto read = deserialize_health_check(*check);
    if (!read) {
      return std::unexpected("workspace_action_set: invalid health_check object: " +
                             read.error().text());
    }
    action.health_check = std::move(*read);
  }

  // The upsert validates the action and returns the contract as saved, so the list in the answer
  // holds the other actions as well.
  auto saved = upsert_workspace_action(*context.workspace_root, *name, std::move(action));
  if (!saved) return std::unexpected(saved.error());
  json result = {{"ok", true},
                 {"status", "updated"},
                 {"action", *name},
                 {"contract_path", path_text(contract_path(*context.workspace_root))},
                 {"actions", summaries_json(*saved)}};
  return compact_json(result);
}

ToolResult workspace_actions_list(const json& /*input*/, const ToolContext& context) {
  if (!context.workspace_root) {
    return std::unexpected(std::string("workspace_actions_list: workspace_root is required"));
  }
  // A workspace without a contract file gives an error here and not an empty list.
  auto contract = load_workspace_action_contract(*context.workspace_root);
  if (!contract) return std::unexpected(contract.error());
  json result = {{"workspace", path_text(*context.workspace_root)},
                 {"contract_path", path_text(contract_path(*context.workspace_root))},
                 {"actions", summaries_json(*contract)}};
  return compact_json(result);
}

ToolResult workspace_action_delete(const json& input, const ToolContext& context) {
  if (!context.workspace_root) {
    return std::unexpected(std::string("workspace_action_delete: workspace_root is required"));
  }
  auto name = string_member(input, "action");
  if (!name) {
    return std::unexpected(
        std::string("workspace_action_delete: missing required `action` parameter"));
  }
  auto removed = delete_workspace_action(*context.workspace_root, *name);
  if (!removed) return std::unexpected(removed.error());
  // `*removed` is true when the last action went and the file with it; `contract_path` then tells
  // where the contract was.
  json result = {{"ok", true},
                 {"action", *name},
                 {"status", *removed ? "deleted_last_action_removed_contract" : "deleted"},
                 {"contract_path", path_text(contract_path(*context.workspace_root))}};
  return compact_json(result);
}

}  // namespace velmiros::runtime::tools
