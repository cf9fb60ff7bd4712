// docker_exec: one command in a throw-away, locked-down container with the workspace mounted
// read-only. Each call creates its own container under a name no other call uses, and removes
// it when the call ends, whether it ran, was refused, timed out or was stopped.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/base/thread_random.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/tools/process/container_checks.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
// Function-local statics build each logger on first use, so neither depends on the initialisation
// order of other globals.
const base::Logger& sandbox_logger() {
  static const base::Logger log("velmiros_runtime::docker_sandbox");
  return log;
}
const base::Logger& runner_logger() {
  static const base::Logger log("velmiros_runtime::tool_runner");
  return log;
}

// The engine calls that the Parts leave without a limit still get one: no wait is unbounded.
constexpr std::chrono::seconds kEngineCallLimit{120};
// Caps each stream in the result. run_docker asks for 8 bytes more than this, and the result text
// is then cut by capped_output_text.
constexpr std::size_t kOutputLimit = 50'000;

// Makes the bytes valid UTF-8, then strips blanks from both ends: "abc\n" gives first 0, last 2
// and so "abc". Text of blanks alone gives "", which docker_exec takes as no container id.
std::string trimmed_text(std::string_view bytes) {
  std::string text = text::to_valid_utf8(bytes);
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// Writes whole values without a decimal part, so 2.0 becomes "2".
std::string cpu_text(double value) {
  if (value == static_cast<double>(static_cast<long long>(value))) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[64];
  // Takes the fewest significant digits that read back as the same double: 1.25 fails as "1" and
  // "1.2" and stops at "1.25". Seventeen digits are enough for any finite double, so the loop
  // needs no further fallback.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

// The error branch means that the child could not be run. A non-zero exit, a timeout and a stop
// arrive inside the ChildResult, so callers have to test for them separately. The default stop
// token can never be triggered.
std::expected<base::ChildResult, base::IoError> run_docker(const std::vector<std::string>& args,
                                                           const base::EnvMap::Values& env,
                                                           std::chrono::milliseconds limit,
                                                           std::stop_token stop = {}) {
  base::ChildOptions options;
  options.program = "docker";
  options.args = args;
  options.environment = env;
  options.timeout = limit;
  options.stop = stop;
  options.max_output_bytes = kOutputLimit + 8;
  return base::run_child(options);
}

// Spells the low 32 bits of a random value as eight hex digits, lowest four bits first: 0x1234abcd
// gives "dcba4321".
std::string unique_suffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto value = base::thread_random()();
  for (int i = 0; i < 8; ++i) out += kHex[(value >> (i * 4)) & 0xF];
  return out;
}

// Removes the container when the call ends, however it ends.
class ContainerGuard {
 public:
  // Copies the id but keeps only a reference to the environment, which must therefore outlive the
  // guard. In docker_exec `env` is declared before either guard and so is destroyed after them.
  ContainerGuard(std::string id, const base::EnvMap::Values& env) : id_(std::move(id)), env_(env) {}
  ~ContainerGuard() {
    sandbox_logger().debug("Destroying Docker sandbox", {{"container", id_}});
    // No stop token is passed: a cancelled call must still remove its container. The destructor
    // can hold up the return for as long as kEngineCallLimit, and a failure is only logged because
    // there is no caller to hand it to.
    auto removed = run_docker({"rm", "-f", id_}, env_, kEngineCallLimit);
    if (!removed) {
      runner_logger().warn("Failed to destroy Docker sandbox: Failed to destroy container: " +
                           removed.error().code.message());
    } else if (!removed->success()) {
      sandbox_logger().warn("Docker rm failed: " + trimmed_text(removed->stderr_text),
                            {{"container", id_}});
    }
  }

 private:
  std::string id_;
  const base::EnvMap::Values& env_;
};

// The engine's own variables pass from the host, with the extra names the agent may see.
base::EnvMap::Values docker_env(const ToolContext& context) {
  // These values go to the docker client process. container_run_args hands none of them on to the
  // container.
  auto env = subprocess_base_env(context.env(), {"DOCKER_HOST", "DOCKER_CONFIG", "DOCKER_CONTEXT",
                                                 "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY"});
  for (const auto& name : context.extra_env_names) {
    // Names unset on the host are left out, not set to empty, and a set one replaces an entry
    // already there.
    if (auto value = context.env().get(name)) env[name] = *value;
  }
  return env;
}

// Accepts '_' and alphanumerics only: "NET_ADMIN" passes, "NET-ADMIN" does not.
bool is_capability_name(std::string_view capability) {
  for (std::size_t at = 0; at < capability.size();) {
    auto c = text::decode_utf8(capability, at);
    at += c.length;
    if (!(c.valid && (c.code_point == '_' || is_container_alphanumeric(c.code_point)))) {
      return false;
    }
  }
  return true;
}

// The arguments that create the locked-down container, idle until the command is executed.
std::vector<std::string> container_run_args(const types::DockerSandboxConfig& config,
                                            const std::string& name,
                                            const std::filesystem::path& workspace) {
  // With "-d" docker prints the new container's id and returns at once; docker_exec reads that id
  // from stdout. All capabilities are dropped here, and the loop below adds back the configured
  // ones.
  std::vector<std::string> run_args = {"run",
                                       "-d",
                                       "--name",
                                       name,
                                       "--memory",
                                       config.memory_limit,
                                       "--cpus",
                                       cpu_text(config.cpu_limit),
                                       "--pids-limit",
                                       std::to_string(config.pids_limit),
                                       "--cap-drop",
                                       "ALL",
                                       "--security-opt",
                                       "no-new-privileges"};
  for (const auto& capability : config.cap_add) {
    if (!is_capability_name(capability)) {
      // A bad entry costs only that capability; the container is still created without it.
      sandbox_logger().warn("Skipping invalid capability: " + capability);
      continue;
    }
    run_args.insert(run_args.end(), {"--cap-add", capability});
  }
  if (config.read_only_root) run_args.push_back("--read-only");
  run_args.insert(run_args.end(), {"--network", config.network});
  for (const auto& entry : config.tmpfs) run_args.insert(run_args.end(), {"--tmpfs", entry});
  // The image must follow every option, because docker takes the words after it as the container's
  // command. A workspace /data/w with workdir /work gives "/data/w:/work:ro". The endless sleep
  // keeps the container up until the guard removes it.
  run_args.insert(run_args.end(),
                  {"-v", text::to_valid_utf8(workspace.string()) + ":" + config.workdir + ":ro",
                   "-w", config.workdir, config.image, "sleep", "infinity"});
  return run_args;
}

// Whether the engine answers its version query.
bool is_docker_available(const base::EnvMap::Values& env, std::stop_token stop) {
  // Asking for the server's version needs an answer from the engine itself, so an installed client
  // without a running engine counts as unavailable.
  auto probe =
      run_docker({"version", "--format", "{{.Server.Version}}"}, env, kEngineCallLimit, stop);
  return probe && probe->success();
}

// The command in the created container under the sandbox's time limit: its exit code and
// capped output, or why it did not finish.
ToolResult exec_in_sandbox(const std::string& container_id, const std::string& command,
                           const base::EnvMap::Values& env,
                           const types::DockerSandboxConfig& config, const ToolContext& context) {
  // The container already exists at this point, so a refused command returns through the caller's
  // guard, which removes it.
  if (auto checked = validate_container_command(command); !checked) {
    return std::unexpected(checked.error().text());
  }
  sandbox_logger().debug("Executing in Docker sandbox", {{"container", container_id}});
  // The command travels as a single argument and is parsed only by the `sh` in the container. The
  // time limit covers the docker client; forced removal by the guard then ends whatever still runs
  // inside.
  auto ran = run_docker({"exec", container_id, "sh", "-c", command}, env,
                        std::chrono::seconds(config.timeout_secs), context.stop);
  if (!ran) return std::unexpected("Docker exec failed: " + ran.error().code.message());
  // Tested before the timeout, so a call with both flags set is reported as cancelled.
  if (ran->stopped) {
    return std::unexpected(std::string("Docker exec stopped: the call was cancelled"));
  }
  if (ran->timed_out) {
    return std::unexpected("Docker exec timed out after " + std::to_string(config.timeout_secs) +
                           "s");
  }
  constexpr std::string_view kMarker = "... [truncated, {} total bytes]";
  // A command that fails still gives a result, with its exit code, not an error. Without an exit
  // code the shell convention applies: signal 9 becomes 128 + 9 = 137.
  json result = {
      {"container_id", container_id},
      {"exit_code", ran->exit_code ? *ran->exit_code : 128 + ran->term_signal.value_or(0)},
      {"stderr",
       capped_output_text(ran->stderr_text, ran->stderr_total_bytes, kOutputLimit, kMarker)},
      {"stdout",
       capped_output_text(ran->stdout_text, ran->stdout_total_bytes, kOutputLimit, kMarker)}};
  return result.dump(2);
}

}  // namespace

// Checks configuration and input before contacting the engine, then creates the container, runs
// the command and removes the container. Each failure returns early with its own message, and
// nothing needs removing until the create call has been made.
ToolResult docker_exec(const json& input, const ToolContext& context) {
  if (!context.docker) return std::unexpected("Docker sandbox not configured");
  const auto& config = *context.docker;
  if (!config.enabled) {
    return std::unexpected("Docker sandbox is disabled. Set docker.enabled=true in config.");
  }
  // The order matters: on a const json value, operator[] must not be used with a key that is
  // absent, so `contains` has to come first.
  if (!input.is_object() || !input.contains("command") || !input["command"].is_string()) {
    return std::unexpected("Missing 'command' parameter");
  }
  const std::string command = input["command"].get<std::string>();
  if (!context.workspace_root) return std::unexpected("Docker exec requires a workspace directory");
  const std::string agent = context.owner();

  // Built once and used for the probe, create, exec and remove calls, so that they all address the
  // same engine.
  const auto env = docker_env(context);
  if (!is_docker_available(env, context.stop)) {
    return std::unexpected(
        "Docker is not available on this system. Install Docker to use docker_exec.");
  }

  if (auto image = validate_container_spec(config.image); !image) {
    return std::unexpected(image.error().text());
  }
  // Takes up to eight bytes of the agent's name without splitting a character: "assistant-7" gives
  // "assistan". With two dashes and the eight-digit suffix that is at most 18 bytes, leaving 45 of
  // the 63 for the configured prefix.
  std::string short_id(agent.substr(0, text::floor_char_boundary(agent, 8)));
  // The suffix keeps two calls of one agent (or a container left behind) from meeting on a name.
  auto name =
      sanitize_container_name(config.container_prefix + "-" + short_id + "-" + unique_suffix());
  if (!name) return std::unexpected(name.error().text());

  const auto run_args = container_run_args(config, *name, *context.workspace_root);
  sandbox_logger().debug("Creating Docker sandbox",
                         {{"container", *name}, {"image", config.image}});
  auto created = run_docker(run_args, env, kEngineCallLimit, context.stop);
  if (!created) return std::unexpected("Failed to run docker: " + created.error().code.message());
  // Tested before success() because no id can be relied on here; the chosen name is the only
  // handle on the container.
  if (created->stopped || created->timed_out) {
    // The engine may have made the container before the wait ended: remove it by name.
    ContainerGuard cleanup(*name, env);
    return std::unexpected("Docker create failed: the engine did not answer in time");
  }
  if (!created->success()) {
    return std::unexpected("Docker create failed: " + trimmed_text(created->stderr_text));
  }
  // Docker ends the id with a newline, which would otherwise become part of the argument to exec
  // and rm.
  std::string container_id = trimmed_text(created->stdout_text);
  ToolResult outcome;
  {
    // The inner block makes removal finish before the function returns, while `outcome` outlives
    // it. If docker printed no id, the name serves for removal.
    ContainerGuard cleanup(container_id.empty() ? *name : container_id, env);
    outcome = exec_in_sandbox(container_id, command, env, config, context);
  }
  return outcome;
}

}  // namespace velmiros::runtime::tools
