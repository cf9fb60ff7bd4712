// script_run: a workspace script run once to its end (one-shot) or started as a managed daemon
// with an optional readiness probe. Both modes pass the same program gates as shell_exec and
// give the child the base environment, never the daemon's own.
#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/process/exec_gates.hpp"
#include "velmiros/runtime/tools/process/health_probe.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/runtime/tools/process/script_runner.hpp"
#include "velmiros/runtime/tools/process/shell_guards.hpp"
#include "velmiros/runtime/tools/process/shell_words.hpp"
#include "velmiros/runtime/tools/process/tool_fence.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::tool_runner");
  return log;
}

constexpr std::uint64_t kMaxOneshotSecs = 600;
constexpr std::size_t kOutputLimit = 100'000;

std::vector<std::string> program_and_words(const ResolvedScript& runner,
                                           const std::vector<std::string>& argv) {
  std::vector<std::string> words{runner.program};
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

ToolResult run_script_daemon(const ResolvedScript& runner, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& call_env,
                             const fs::path& cwd, const json& input, const json& runner_json,
                             const ToolContext& context) {
  auto argv = build_script_argv(runner, args);
  std::string cwd_text = path_text(cwd);
  logger().debug("script_run daemon spawn", {{"interpreter", runner.program},
                                             {"argv", json(argv).dump()},
                                             {"cwd", cwd_text},
                                             {"agent", context.owner()}});
  auto environment = subprocess_base_env(context.env(), context.extra_env_names);
  for (const auto& [name, value] : call_env) environment[name] = value;
  auto id = context.process_manager->start_persistent_process(context.owner(), runner.program, argv,
                                                              std::move(environment), cwd_text);
  if (!id) return std::unexpected(id.error().text());
  json result = {{"mode", "daemon"},
                 {"ok", true},
                 {"process_id", *id},
                 {"status", "started"},
                 {"runner", runner_json},
                 {"next_steps",
                  "Call `process_poll` with this process_id to drain stdout/stderr; "
                  "`process_kill` to stop."}};
  if (auto check = read_health_check_leniently(input.value("health_check", json()))) {
    std::uint64_t timeout = std::min<std::uint64_t>(check->timeout_seconds.value_or(15), 60);
    auto probe =
        probe_health(check->url, timeout, check->expect_status.value_or(200), context.stop);
    result["health"] = health_probe_to_json(probe);
    result["status"] = probe.ready ? "ready" : "unreachable";
  }
  return result.dump();
}

// The folders outside the workspace a script may lie in: the library and the exec policy's
// absolute extra prefixes.
std::vector<fs::path> allowed_script_roots(const ToolContext& context) {
  std::vector<fs::path> allowed_roots;
  if (context.library_dir) allowed_roots.push_back(*context.library_dir);
  if (context.exec_policy) {
    for (const auto& prefix : context.exec_policy->extra_allowed_path_prefixes) {
      if (!prefix.empty() && fs::path(prefix).is_absolute()) allowed_roots.emplace_back(prefix);
    }
  }
  return allowed_roots;
}

// A run to the script's end within its time limit: exit code, duration and capped output.
ToolResult run_script_oneshot(const ResolvedScript& runner, const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& call_env,
                              const fs::path& work_dir, const json& input, const json& runner_json,
                              const ToolContext& context) {
  std::uint64_t timeout = 30;
  if (auto given = non_negative_member(input, "timeout_seconds"))
    timeout = std::min(*given, kMaxOneshotSecs);
  base::ChildOptions options;
  options.program = runner.program;
  options.args = argv;
  options.working_directory = work_dir;
  options.environment = subprocess_base_env(context.env(), context.extra_env_names);
  options.fence = tool_child_fence(context);
  for (const auto& [name, value] : call_env) options.environment[name] = value;
  options.environment["PYTHONIOENCODING"] = "utf-8";
  options.max_output_bytes = kOutputLimit + 8;
  options.timeout = std::chrono::seconds(timeout);
  options.stop = context.stop;
  logger().debug("script_run oneshot spawn", {{"interpreter", runner.program},
                                              {"argv", json(argv).dump()},
                                              {"cwd", path_text(work_dir)},
                                              {"timeout_secs", timeout}});
  auto started = std::chrono::steady_clock::now();
  auto ran = base::run_child(options);
  auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (!ran) {
    return std::unexpected(
        "script_run: failed to spawn `" + runner.program + "`: " + ran.error().code.message() +
        ". Hint: check the interpreter exists (the runner picked `" + runner.program +
        "`); pass `language` to override or install the missing tool.");
  }
  if (ran->timed_out || ran->stopped) {
    return std::unexpected("script_run: oneshot timed out after " + std::to_string(timeout) +
                           "s. Hint: pass `mode: \"daemon\"` for long-running services, or raise "
                           "`timeout_seconds` (max 600s).");
  }
  constexpr std::string_view kMarker = "...\n[truncated, {} total bytes]";
  int code = ran->exit_code ? *ran->exit_code : 128 + ran->term_signal.value_or(0);
  json result = {{"duration_ms", duration.count()},
                 {"exit_code", code},
                 {"mode", "oneshot"},
                 {"ok", code == 0},
                 {"runner", runner_json},
                 {"stderr", capped_output_text(ran->stderr_text, ran->stderr_total_bytes,
                                               kOutputLimit, kMarker)},
                 {"stdout", capped_output_text(ran->stdout_text, ran->stdout_total_bytes,
                                               kOutputLimit, kMarker)}};
  return result.dump();
}

}  // namespace

ToolResult script_run(const json& input, const ToolContext& context) {
  if (!input.is_object() || !input.contains("script") || !input["script"].is_string()) {
    return std::unexpected("script_run: missing required `script` parameter");
  }
  const std::string script = input["script"].get<std::string>();
  std::vector<std::string> args = string_elements(input, "args");
  std::map<std::string, std::string> call_env = string_entries(input, "env");
  std::optional<std::string> cwd = string_member(input, "cwd");
  std::optional<std::string> explicit_mode;
  if (auto it = input.find("mode"); it != input.end() && it->is_string()) {
    explicit_mode = text::to_ascii_lower(text::trim_white_space(it->get<std::string>()));
  }
  std::string mode = explicit_mode ? *explicit_mode : infer_script_mode(script, args, input);
  std::optional<std::string> hint;
  if (auto it = input.find("language"); it != input.end() && it->is_string() &&
                                        !text::trim_white_space(it->get<std::string>()).empty()) {
    hint = it->get<std::string>();
  }
  const std::vector<fs::path> allowed_roots = allowed_script_roots(context);
  auto runner = resolve_script_runner(script, context.workspace_root, hint, allowed_roots,
                                      RealScriptFileProbe{});
  if (!runner) return std::unexpected(runner.error().text());
  // Inside a workspace the working directory stays inside it too.
  fs::path work_dir = runner->default_cwd;
  if (cwd && context.workspace_root) {
    auto confined = resolve_path_within_root(*cwd, *context.workspace_root);
    if (!confined) return std::unexpected(confined.error().text());
    work_dir = *confined;
  } else if (cwd) {
    work_dir = *cwd;
  }
  json runner_json = {{"cwd", path_text(work_dir)},
                      {"decision_source", runner->decision_source},
                      {"interpreter", text::to_valid_utf8(runner->program)},
                      {"interpreter_args", runner->interpreter_args},
                      {"language", script_runner_name(runner->runner)},
                      {"mode_source", explicit_mode ? "explicit" : "inferred"},
                      {"script_path", path_text(runner->script_path)}};
  if (mode != "daemon" && mode != "oneshot") {
    return std::unexpected("script_run: unknown `mode` value `" + mode +
                           "`. Supported: 'oneshot' (default), 'daemon'.");
  }
  auto argv = build_script_argv(*runner, args);
  if (auto refusal = check_program_words("script_run", program_and_words(*runner, argv),
                                         context.exec_policy)) {
    return std::unexpected(*refusal);
  }
  if (mode == "daemon") {
    if (!context.process_manager) {
      return std::unexpected(std::string(
          "script_run: process_manager not available — daemon mode requires the persistent "
          "process subsystem to be enabled"));
    }
    return run_script_daemon(*runner, args, call_env, work_dir, input, runner_json, context);
  }

  return run_script_oneshot(*runner, argv, call_env, work_dir, input, runner_json, context);
}

}  // namespace velmiros::runtime::tools
