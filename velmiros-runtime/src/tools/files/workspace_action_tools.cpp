// The workspace-action tools. `workspace_action` turns a stored action into one script-runner
// call; the runner is the context's when it has one (the process tools' `script_run`), else the
// one-shot runner here.
#include "velmiros/runtime/tools/files/workspace_action_tools.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tool_input.hpp"
#include "velmiros/base/ascii.hpp"
#include "velmiros/base/child_process.hpp"
#include "velmiros/base/env_map.hpp"
#include "velmiros/runtime/text_case.hpp"
#include "velmiros/runtime/tools/files/script_runner.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/types/utf8.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Host variables a script sees; everything else of the daemon's environment (provider keys,
// tokens) stays out.
constexpr std::array<std::string_view, 8> kPassedThrough = {"PATH", "HOME", "TMPDIR", "TMP",
                                                            "TEMP", "LANG", "LC_ALL", "TERM"};
// Also applies when `timeout_seconds` is given but is not an integer of 0 or more, since such a
// member reads as absent.
constexpr std::uint64_t kDefaultScriptTimeoutSecs = 60;
// A longer request is cut to this without an error: 3600 runs with 600.
constexpr std::uint64_t kLongestScriptTimeoutSecs = 600;
constexpr std::size_t kScriptOutputCap = 512 * 1024;

// A JSON integer may be held as unsigned or as signed, depending on how the value was made, so
// both forms are tried. A negative number, a fraction such as 5.0 and a string all give nothing.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Absent, negative and wrongly typed members all come back empty, so a caller falls back to its
// default and cannot report which it was.
std::optional<std::uint64_t> non_negative_member(const json& input, const char* name) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find(name);
  if (found == input.end()) return std::nullopt;
  return non_negative_integer(*found);
}

// Elements that are not strings are dropped, not refused: ["a", 3, "b"] gives "a", "b", and the
// later ones move up.
std::vector<std::string> string_elements(const json& input, const char* name) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto found = input.find(name);
  if (found == input.end() || !found->is_array()) return out;
  for (const auto& element : *found) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// Only string values are kept: {"PORT": 8080} gives no entry, while {"PORT": "8080"} does.
std::map<std::string, std::string> string_entries(const json& input, const char* name) {
  std::map<std::string, std::string> out;
  if (!input.is_object()) return out;
  auto found = input.find(name);
  if (found == input.end() || !found->is_object()) return out;
  for (const auto& [key, value] : found->items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

// With the default error handler, dump throws on a string that is not UTF-8; here the bad bytes
// are replaced, so script output or a stored text cannot make the answer fail.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Unset texts become null instead of being left out, so each entry has the same five keys.
json summaries_json(const WorkspaceContract& contract) {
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

// Later writes win: host values first, then the Python encoding, then the overrides, which may
// therefore replace even PATH. A host value that is not valid UTF-8 is left out.
base::EnvMap::Values script_environment(const std::map<std::string, std::string>& overrides) {
  base::EnvMap::Values environment;
  const base::EnvMap& host = base::process_env();
  for (std::string_view name : kPassedThrough) {
    if (auto value = host.get(name); value && types::is_valid_utf8(*value)) {
      environment[std::string(name)] = *value;
    }
  }
  // Has a Python script write UTF-8 to its standard streams whatever the locale, which suits the
  // JSON text its output ends up in.
  environment["PYTHONIOENCODING"] = "utf-8";
  for (const auto& [name, value] : overrides) environment[name] = value;
  return environment;
}

}  // namespace

// Unset members are written as null, which `deserialize_health_check` reads back as unset, so a
// check survives the round trip.
json health_check_to_json(const WorkspaceActionHealthCheck& check) {
  return {{"url", check.url},
          {"timeout_seconds", check.timeout_seconds ? json(*check.timeout_seconds) : json()},
          {"expect_status", check.expect_status ? json(*check.expect_status) : json()}};
}

// Stricter than the member readers above: a wrong type or range is an error that names the field,
// not an absent value. Null counts as absent for the two optional fields but not for `url`;
// unknown keys are ignored.
std::expected<WorkspaceActionHealthCheck, std::string> deserialize_health_check(const json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: expected a health_check object"));
  WorkspaceActionHealthCheck check;
  auto url = value.find("url");
  if (url == value.end()) return std::unexpected(std::string("missing field `url`"));
  if (!url->is_string())
    return std::unexpected(std::string("invalid type for `url`: expected a string"));
  check.url = url->get<std::string>();
  if (auto timeout = value.find("timeout_seconds"); timeout != value.end() && !timeout->is_null()) {
    auto seconds = non_negative_integer(*timeout);
    if (!seconds) {
      return std::unexpected(
          fmt::format("invalid value for `timeout_seconds`: {}, expected an integer of 0 or more",
                      compact(*timeout)));
    }
    check.timeout_seconds = *seconds;
  }
  if (auto status = value.find("expect_status"); status != value.end() && !status->is_null()) {
    auto code = non_negative_integer(*status);
    // The range is tested before the narrowing below, which would otherwise turn 65536 into 0.
    if (!code || *code > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(
          fmt::format("invalid value for `expect_status`: {}, expected an integer from 0 to 65535",
                      compact(*status)));
    }
    check.expect_status = static_cast<std::uint16_t>(*code);
  }
  return check;
}

// Settles mode, runner, working directory and arguments, in that order, and starts the program
// only when all of them hold and the gate agrees. An error means the script was not started; a
// script that ran and failed is a normal result, told by `success`, `exit_code`, `signal` and
// `timed_out`.
ToolOutcome run_script_oneshot(const json& input, const WorkspaceToolContext& context) {
  auto script = string_member(input, "script");
  if (!script)
    return std::unexpected(std::string("script_run: missing required `script` parameter"));
  std::vector<std::string> args = string_elements(input, "args");

  std::string mode;
  if (auto given = string_member(input, "mode")) {
    // Case and outer white space do not matter, so " Daemon " is "daemon". The refusal below
    // quotes the text as it was given.
    mode = base::to_ascii_lower(trim_white_space(*given));
    if (mode != "oneshot" && mode != "daemon") {
      return std::unexpected(fmt::format(
          "script_run: unknown `mode` value `{}`. Supported: 'oneshot' (default), 'daemon'.",
          *given));
    }
  } else {
    // Reached also when `mode` is present but not a string. The inferred mode goes through the
    // daemon test below like a given one.
    mode = infer_script_mode(*script, args, input);
  }
  if (mode == "daemon") {
    return std::unexpected(std::string(
        "script_run: process_manager not available — daemon mode requires the persistent process "
        "subsystem to be enabled"));
  }

  std::optional<std::string> language = string_member(input, "language");
  // A blank language counts as not given, so the resolver gets no value instead of an empty name.
  if (language && trim_white_space(*language).empty()) language.reset();
  std::vector<fs::path> allowed;
  if (context.library_dir) allowed.push_back(*context.library_dir);
  for (const auto& prefix : context.extra_allowed_path_prefixes) {
    // A relative prefix would depend on the daemon's current directory, so only absolute ones are
    // passed on.
    if (!prefix.empty() && fs::path(prefix).is_absolute()) allowed.emplace_back(prefix);
  }
  auto resolved = resolve_script_runner(*script, context.workspace_root, language, allowed,
                                        RealScriptFileProbe{});
  if (!resolved) return std::unexpected(resolved.error().message());

  // The runner's own default holds unless the input names a `cwd`, which must then resolve inside
  // the workspace root. Without a root there is nothing to confine it to, so the call is refused.
  fs::path working_directory = resolved->default_cwd;
  if (auto cwd = string_member(input, "cwd")) {
    if (!context.workspace_root) {
      return std::unexpected(std::string("script_run: `cwd` requires a workspace root"));
    }
    auto confined = resolve_path_within_root(*cwd, *context.workspace_root);
    if (!confined) return std::unexpected(confined.error());
    working_directory = *confined;
  }

  std::vector<std::string> argv = build_script_argv(*resolved, args);
  // The gate sees the very program and arguments that are run below, so `argv` must not change
  // after this point. A returned value is the refusal text; an empty one lets the run go on.
  if (context.exec_gate) {
    if (auto refusal = context.exec_gate(resolved->program, argv, context)) {
      return std::unexpected(*refusal);
    }
  }

  std::uint64_t seconds =
      non_negative_member(input, "timeout_seconds").value_or(kDefaultScriptTimeoutSecs);
  // The cut comes before the conversion to a signed chrono duration, which could not hold the
  // largest unsigned values. A given 0 stays 0.
  seconds = std::min(seconds, kLongestScriptTimeoutSecs);

  base::ChildOptions options;
  options.program = resolved->program;
  options.args = argv;
  options.environment = script_environment(string_entries(input, "env"));
  options.working_directory = working_directory;
  options.max_output_bytes = kScriptOutputCap;
  options.timeout = std::chrono::seconds(seconds);
  options.stop = context.stop;
  auto run = base::run_child(options);
  if (!run) {
    return std::unexpected(
        fmt::format("script_run: failed to start `{}`: {}", resolved->program, run.error().text()));
  }

  // `exit_code` and `signal` are null when the run has no such value. Both output texts are made
  // valid UTF-8 first, since a script may print any bytes or be cut within a character.
  json result = {
      {"mode", "oneshot"},
      {"interpreter", resolved->program},
      {"interpreter_args", resolved->interpreter_args},
      {"script_path", path_text(resolved->script_path)},
      {"language", script_runner_name(resolved->runner)},
      {"decision_source", resolved->decision_source},
      {"cwd", path_text(working_directory)},
      {"exit_code", run->exit_code ? json(*run->exit_code) : json()},
      {"signal", run->term_signal ? json(*run->term_signal) : json()},
      {"success", run->success()},
      {"timed_out", run->timed_out},
      {"stdout", types::to_valid_utf8(run->stdout_text)},
      {"stderr", types::to_valid_utf8(run->stderr_text)},
      {"stdout_truncated", run->stdout_truncated},
      {"stderr_truncated", run->stderr_truncated},
  };
  return compact(result);
}

// Lays the call's arguments, environment, mode and timeout over the stored action, hands the
// merged input to a runner, and tags the runner's answer with the action's name and contract path.
// Script, `cwd`, language and health check come from the stored action alone; a call that gives
// them has no effect on the run.
ToolOutcome workspace_action(const json& input, const WorkspaceToolContext& context) {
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
  // The second spelling is read only if the first gave nothing usable: {"timeout_seconds": "30",
  // "timeout_secs": 20} gives 20.
  if (!call_timeout) call_timeout = non_negative_member(input, "timeout_secs");

  auto contract = load_workspace_action_contract(*context.workspace_root);
  if (!contract) return std::unexpected(contract.error());
  auto found = contract->actions.find(*name);
  if (found == contract->actions.end()) {
    return std::unexpected(
        fmt::format("workspace_action: action `{}` not found in velmiros.toml", *name));
  }
  // Refers into `contract`, which must therefore stay alive and unchanged while `action` is in
  // use.
  const WorkspaceAction& action = found->second;

  json runner_input = json::object();
  runner_input["script"] = action.script;
  std::vector<std::string> args = action.args;
  // The call's arguments follow the stored ones: stored ["build"] with ["-v"] runs as "build",
  // "-v". A call can add arguments but not take any away.
  args.insert(args.end(), call_args.begin(), call_args.end());
  if (!args.empty()) runner_input["args"] = args;
  std::map<std::string, std::string> env = action.env;
  // On the same name the call's value wins; stored variables it does not name remain.
  for (auto& [key, value] : call_env) env[key] = std::move(value);
  if (!env.empty()) runner_input["env"] = env;
  if (action.cwd) runner_input["cwd"] = *action.cwd;
  if (action.language) runner_input["language"] = *action.language;
  // The one-shot runner above makes no check of its own with this; it is carried along for a
  // runner set in the context.
  if (action.health_check)
    runner_input["health_check"] = health_check_to_json(*action.health_check);
  // A mode is set in every case, so the one-shot runner does not infer one for an action. A
  // "daemon" action is refused by that runner and needs the context's.
  runner_input["mode"] = call_mode ? *call_mode : action.mode.value_or("oneshot");
  // Tests presence, so a call's 0 still overrides the stored timeout. With neither set, the member
  // is left out and the runner applies its own default.
  if (auto timeout = call_timeout ? call_timeout : action.timeout_seconds) {
    runner_input["timeout_seconds"] = *timeout;
  }

  auto ran = context.script_run ? context.script_run(runner_input, context)
                                : run_script_oneshot(runner_input, context);
  if (!ran) return std::unexpected(ran.error());

  // A runner's answer need not be a JSON object, yet the tag below needs one to go into. Text that
  // does not parse, such as done, becomes {"raw": "done"}, and [1, 2] becomes {"result": [1, 2]}.
  json result = json::parse(*ran, nullptr, false);
  if (result.is_discarded()) {
    result = json{{"raw", *ran}};
  } else if (!result.is_object()) {
    result = json{{"result", std::move(result)}};
  }
  // Replaces a member of the same name if the runner's answer had one.
  result["workspace_action"] = {
      {"name", *name}, {"contract_path", path_text(contract_path(*context.workspace_root))}};
  return compact(result);
}

// Builds the action from this input alone, without looking at one already stored under the name.
// Optional members of the wrong type are taken as not given, so they do not fail the call.
ToolOutcome workspace_action_set(const json& input, const WorkspaceToolContext& context) {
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
  // Stored as given; the one-shot runner applies its upper limit only when the action is run.
  action.timeout_seconds = non_negative_member(input, "timeout_seconds");
  // A `health_check` that is not an object is passed over, while an object with a bad field fails
  // the whole call before anything is saved.
  if (auto check = input.find("health_check"); check != input.end() && check->is_object()) {
    auto read = deserialize_health_check(*check);
    if (!read) {
      return std::unexpected("workspace_action_set: invalid health_check object: " + read.error());
    }
    action.health_check = std::move(*read);
  }

  // `action` is moved from here and must not be read afterwards. What comes back is a contract,
  // and the answer's list is made from it without loading again.
  auto saved = upsert_workspace_action(*context.workspace_root, *name, std::move(action));
  if (!saved) return std::unexpected(saved.error());
  json result = {{"ok", true},
                 {"status", "updated"},
                 {"action", *name},
                 {"contract_path", path_text(contract_path(*context.workspace_root))},
                 {"actions", summaries_json(*saved)}};
  return compact(result);
}

// Takes no parameters. A contract that fails to load is returned as an error, not as an empty
// list.
ToolOutcome workspace_actions_list(const json& /*input*/, const WorkspaceToolContext& context) {
  if (!context.workspace_root) {
    return std::unexpected(std::string("workspace_actions_list: workspace_root is required"));
  }
  auto contract = load_workspace_action_contract(*context.workspace_root);
  if (!contract) return std::unexpected(contract.error());
  json result = {{"workspace", path_text(*context.workspace_root)},
                 {"contract_path", path_text(contract_path(*context.workspace_root))},
                 {"actions", summaries_json(*contract)}};
  return compact(result);
}

ToolOutcome workspace_action_delete(const json& input, const WorkspaceToolContext& context) {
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
  // Two levels are read here: `removed` itself told failure above, and the flag inside it tells
  // whether the last action went and the contract with it. The path is reported in both cases.
  json result = {{"ok", true},
                 {"action", *name},
                 {"status", *removed ? "deleted_last_action_removed_contract" : "deleted"},
                 {"contract_path", path_text(contract_path(*context.workspace_root))}};
  return compact(result);
}

}  // namespace velmiros::runtime::tools
