// Running a skill's tool call: a script child in the skill's folder, or a prompt-only note.
#include "velmiros/skills/skill_executor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::skills {
namespace {

// Runs one tool call of a skill and turns the outcome into a JSON text with an error flag.
// execute_skill checks that the manifest lists the tool, answers or refuses the runtimes that have
// no script, then resolves the script, probes for an interpreter and starts it with the call as
// JSON on standard input. The table entry from script_runtime carries what differs between Python,
// Node.js and shell through those steps. A run that could not start, timed out or was stopped is a
// SkillError, while a script that ran and failed is a normal result with the flag set.
const base::Logger& logger() {
  static const base::Logger log("velmiros_skills::loader");
  return log;
}

// A probe ends within this time; an interpreter that hangs on "--version" counts as absent.
constexpr std::chrono::seconds kProbeLimit{10};

// Tries the candidates in order and returns the first that starts and ends within the limit, so
// "python3" is preferred to "python". The exit code is not looked at: a program that rejects
// "--version" still counts as present. Nothing is remembered, so each call starts at least one
// child process.
std::optional<std::string> probe(std::initializer_list<std::string_view> candidates) {
  for (auto candidate : candidates) {
    base::ChildOptions options;
    options.program = std::string(candidate);
    options.args = {"--version"};
    options.environment = base::process_env().snapshot();
    options.max_output_bytes = 4096;
    options.timeout = kProbeLimit;
    auto result = base::run_child(options);
    if (result && !result->timed_out) return std::string(candidate);
  }
  return std::nullopt;
}

// What differs between the script runtimes. The views are filled from string literals in
// script_runtime, so they outlive the struct; a text built at run time would have to be stored
// elsewhere.
struct ScriptRuntime {
  std::string_view label;           // "Python", "Node.js", "Shell"
  std::string_view missing_script;  // "Python script not found: "
  std::string_view no_interpreter;
  std::string_view spawn_failed;
  std::optional<std::string> (*find)();
  std::vector<std::pair<std::string, std::string>> extra;
  // Whether skill_tool_result logs the script's standard error on failure; the Node.js entry turns
  // this off, and the caller still receives the error text.
  bool log_failure;
};

ScriptRuntime script_runtime(SkillRuntime runtime) {
  switch (runtime) {
    case SkillRuntime::Python:
      return {"Python",
              "Python script not found: ",
              "Python not found. Install Python 3.8+ to run Python skills.",
              "Failed to spawn Python: ",
              find_python,
              {{"PYTHONIOENCODING", "utf-8"}},
              true};
    case SkillRuntime::Node:
      return {"Node.js",
              "Node.js script not found: ",
              "Node.js not found. Install Node.js 18+ to run Node skills.",
              "Failed to spawn Node.js: ",
              find_node,
              {{"NODE_NO_WARNINGS", "1"}},
              false};
    // Shell lands here, and so would a runtime added without its own case; execute_skill has to
    // return for the runtimes without a script before it calls this.
    default:
      return {"Shell",
              "Shell script not found: ",
              "Shell/Bash not found. Install bash or sh to run Shell skills.",
              "Failed to spawn shell: ",
              find_shell,
              {},
              true};
  }
}

void warn_cap(std::string_view stream, std::size_t total) {
  logger().warn(fmt::format("Skill {} exceeded output cap \xE2\x80\x94 truncating", stream),
                {{"bytes", static_cast<std::uint64_t>(total)},
                 {"limit", static_cast<std::uint64_t>(kSkillOutputCap)}});
}

}  // namespace

std::optional<std::string> find_python() {
  return probe({"python3", "python"});
}
std::optional<std::string> find_node() {
  return probe({"node"});
}
std::optional<std::string> find_shell() {
  return probe({"bash", "sh"});
}

// Builds the child's environment from nothing rather than from a copy of the host's: a host
// variable gets in only if one of the two passthrough lists names it, so other host variables,
// credentials included, stay out unless listed. A listed variable that is unset or not valid UTF-8
// is left out without an error.
base::EnvMap::Values skill_env(const base::EnvMap& host,
                               const std::vector<std::pair<std::string, std::string>>& extra) {
  base::EnvMap::Values env;
  auto pass = [&](std::string_view name) {
    auto value = host.get(name);
    if (value && text::is_valid_utf8(*value)) env[std::string(name)] = *value;
  };
  for (auto name : kSkillEnvPassthrough) pass(name);
  for (auto name : kSkillEnvPassthroughWindows) pass(name);
  // Set last, so a runtime's own value replaces a host value of the same name.
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

namespace {

// The script the manifest names, links followed; it must exist and stay inside the skill's own
// folder.
std::expected<std::filesystem::path, SkillError> resolve_skill_entry(
    const std::filesystem::path& skill_dir, const SkillManifest& manifest,
    const ScriptRuntime& rt) {
  const std::filesystem::path script = skill_dir / manifest.runtime.entry;
  std::error_code ec;
  if (!std::filesystem::exists(script, ec)) {
    return std::unexpected(
        SkillError::execution_failed(std::string(rt.missing_script) + script.string()));
  }
  // The entry, links followed, must stay inside the skill's own folder.
  const auto real_dir = std::filesystem::weakly_canonical(skill_dir, ec);
  auto real_script = std::filesystem::weakly_canonical(script, ec);
  // With the folder at /skills/a, a script at /skills/a/run.py gives "run.py", while a link that
  // leads to /skills/b/run.py gives "../b/run.py", whose first part ".." marks it as outside. An
  // empty result means that no relative path exists. Comparing the unresolved paths would miss
  // such links.
  auto rel = real_script.lexically_relative(real_dir);
  if (ec || rel.empty() || *rel.begin() == "..") {
    return std::unexpected(SkillError::execution_failed(
        "Skill entry resolves outside the skill folder: " + script.string()));
  }
  return real_script;
}

// Runs the script with the payload on its standard input, in the skill's folder, under the
// call's time limit and stop request; a run that did not finish is an error.
std::expected<base::ChildResult, SkillError> run_skill_script(
    const ScriptRuntime& rt, const std::string& interpreter,
    const std::filesystem::path& real_script, const std::filesystem::path& skill_dir,
    const std::string& payload, const SkillCallLimits& limits) {
  base::ChildOptions options;
  options.program = interpreter;
  // The resolved path is what gets run, the same one the folder check was made on, not the
  // manifest's spelling of it.
  options.args = {real_script.string()};
  options.working_directory = skill_dir;
  options.environment = skill_env(base::process_env(), rt.extra);
  options.stdin_data = payload;
  options.max_output_bytes = kSkillOutputCap;
  options.timeout = limits.time_limit;
  options.stop = limits.stop;
  options.fence = limits.fence;
  auto run = base::run_child(options);
  if (!run) {
    return std::unexpected(
        SkillError::execution_failed(std::string(rt.spawn_failed) + run.error().text()));
  }
  // A child that started but was cut short still comes back as a value, so the two flags have to
  // be tested before its output is used.
  if (run->timed_out) {
    return std::unexpected(SkillError::execution_failed(
        fmt::format("Skill execution timed out after {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count())));
  }
  if (run->stopped) return std::unexpected(SkillError::execution_failed("Wait error: stopped"));
  // Passing the cap is not a failure: the run goes on to skill_tool_result with the shortened
  // text. JSON that was cut in the middle no longer parses and is then returned as plain text
  // under "result".
  if (run->stdout_truncated) warn_cap("stdout", run->stdout_total_bytes);
  if (run->stderr_truncated) warn_cap("stderr", run->stderr_total_bytes);
  return std::move(*run);
}

// A failed run answers its standard error; a successful one its output, as JSON when it is JSON.
SkillToolResult skill_tool_result(const ScriptRuntime& rt, const base::ChildResult& run) {
  if (!run.success()) {
    // The conversion has to come before dump(), which throws on invalid UTF-8 in its default mode,
    // and a script may print arbitrary bytes.
    std::string err = text::to_valid_utf8(run.stderr_text);
    if (rt.log_failure) logger().error(fmt::format("{} skill failed: {}", rt.label, err));
    return SkillToolResult{nlohmann::json{{"error", err}}.dump(), true};
  }
  std::string out = text::to_valid_utf8(run.stdout_text);
  // Output that parses is passed on in compact form, so `{"a": 1}` becomes `{"a":1}` and a bare
  // `42` stays `42`; the word `done` is not JSON and becomes `{"result":"done"}`.
  nlohmann::json parsed = base::parse_json_or_discarded(out);
  if (parsed.is_discarded()) return SkillToolResult{nlohmann::json{{"result", out}}.dump(), false};
  return SkillToolResult{parsed.dump(), false};
}

}  // namespace

std::expected<SkillToolResult, SkillError> execute_skill(const SkillManifest& manifest,
                                                         const std::filesystem::path& skill_dir,
                                                         std::string_view tool_name,
                                                         std::string_view input_json,
                                                         const SkillCallLimits& limits) {
  // The name is checked before the runtime is looked at, so an unlisted tool is "not found" even
  // for a prompt-only skill.
  const bool listed = std::ranges::any_of(
      manifest.tools.provided, [&](const SkillToolDef& t) { return t.name == tool_name; });
  if (!listed) {
    return std::unexpected(
        SkillError::not_found(fmt::format("Tool {} not in skill manifest", tool_name)));
  }
  switch (manifest.runtime.type) {
    case SkillRuntime::Wasm:
      return std::unexpected(
          SkillError::runtime_not_available("WASM skill runtime not yet implemented"));
    case SkillRuntime::Builtin:
      return std::unexpected(
          SkillError::runtime_not_available("Builtin skills are handled by the kernel directly"));
    case SkillRuntime::PromptOnly:
      return SkillToolResult{
          nlohmann::json{{"note",
                          "Prompt-context skill \xE2\x80\x94 instructions are in your system "
                          "prompt. Use built-in tools directly."}}
              .dump(),
          false};
    default:
      break;
  }
  const ScriptRuntime rt = script_runtime(manifest.runtime.type);
  // The script is resolved before the interpreter is looked for, so a missing script is reported
  // first and no probe is started for it.
  auto real_script = resolve_skill_entry(skill_dir, manifest, rt);
  if (!real_script) return std::unexpected(real_script.error());
  auto interpreter = rt.find();
  if (!interpreter)
    return std::unexpected(SkillError::runtime_not_available(std::string(rt.no_interpreter)));

  nlohmann::json input = base::parse_json_or_discarded(input_json);
  // Input that is not JSON is handed over as a JSON string instead of being refused: `hello` for
  // the tool `greet` gives the payload `{"input":"hello","tool":"greet"}`.
  if (input.is_discarded()) input = std::string(input_json);
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw;
  // input taken as a raw string may contain such bytes.
  const std::string payload = nlohmann::json{{"input", input}, {"tool", tool_name}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  logger().debug(
      fmt::format("Executing {} skill: {} {}", rt.label, *interpreter, real_script->string()));
  auto run = run_skill_script(rt, *interpreter, *real_script, skill_dir, payload, limits);
  if (!run) return std::unexpected(run.error());
  return skill_tool_result(rt, *run);
}

}  // namespace velmiros::skills
