// The bundle around a program run: the child pointed at the bundle, the export after the run
// and the language package's own exporter when the export fails.
#include "velmiros/runtime/vesk_bundle/bundle_job.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/tools/process/subprocess_governor.hpp"
#include "velmiros/runtime/vesk_bundle/bundle_export.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

namespace {

// Exports an agent's bundle after a run and hands an existing bundle to a run before it starts.
// The export is tried in-process first; only when that returns an error does the embedded Python
// script run as a governed child process, with limits read from the environment at that moment.
// Both export routes return nothing to the caller, so the log is where a failed export shows.
// Pre-seeding is a separate step that must happen before the child is spawned, since it only edits
// the environment map the child will be given.
const base::Logger& cron_logger() {
  static const base::Logger log("velmiros_runtime::vesk_bundle_cron");
  return log;
}
const base::Logger& logger() {
  static const base::Logger log("marlquin.vesk_bundle");
  return log;
}

// The language package builds the bundle itself from the agent's graph.
constexpr std::string_view kFallbackScript = R"PY(import os, sys
try:
    limit = int(os.environ.get("VESK_BUNDLE_RLIMIT_AS_BYTES", "").strip())
    if limit > 0:
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
except Exception:
    pass
agent_id = os.environ.get("VESK_EXPORT_AGENT_ID", "")
if not agent_id:
    sys.exit(0)
root = os.path.expanduser(os.environ.get("VELMIROS_EXPORT_HOME", "").strip())
if not root:
    root = os.path.join(os.path.expanduser("~"), ".velmiros")
library = os.path.join(root, "vesk-library")
if os.path.isdir(library):
    sys.path.insert(0, library)
from velmiros.bridge.vesk_graph_memory import VESKGraphMemoryBridge
from runtime.vesk_bundle import VESKBundleBuilder
bridge = VESKGraphMemoryBridge()
bridge.boot(agent_id=agent_id)
path = os.path.join(root, "agents", agent_id, "bundle.veskbundle")
os.makedirs(os.path.dirname(path), exist_ok=True)
source = "S app core noop\n\nL1:\n J 0\n"
if os.path.exists(path):
    with open(path, encoding="utf-8") as handle:
        source = handle.read()
bundle = VESKBundleBuilder(agent_id=agent_id).build(source, bridge)
bundle.save(path)
print("bundle saved:", path)
)PY";

// Unset, blank, malformed, overflowing and zero values all come back as nullopt, so a caller keeps
// its default for each of them. " +30 " reads as 30, while "-5", "1.5" and "30s" give nothing.
std::optional<std::uint64_t> positive_u64(std::string_view name) {
  auto value = base::process_env().get(name);
  if (!value) return std::nullopt;
  std::string_view text = text::trim_white_space(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. With out
    // at 1844674407370955161 a further digit 5 still fits, as it makes exactly UINT64_MAX, and a 6
    // is refused.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  if (out == 0) return std::nullopt;
  return out;
}

void run_fallback(const std::filesystem::path& home, std::string_view agent_id) {
  base::SpawnOptions child;
  child.program = "python3";
  child.args = {"-c", std::string(kFallbackScript)};
  // The script needs the daemon's settings, never its credentials.
  for (auto& [name, value] : base::process_env().snapshot()) {
    if (!base::names_a_credential(name)) child.environment.emplace(name, std::move(value));
  }
  // Assigned after the copy so that these two replace inherited values of the same names. The
  // script exits with 0 when the agent id is empty, so an empty id writes no bundle and raises no
  // exit-code warning.
  child.environment["VESK_EXPORT_AGENT_ID"] = std::string(agent_id);
  child.environment["VELMIROS_EXPORT_HOME"] = home.string();
  // The limits passed here cover wall-clock time and captured output. The cap on address space is
  // set by the script on itself, from a variable in its own environment.
  auto ran = tools::run_governed_subprocess(std::move(child), bundle_export_subprocess_limits());
  if (!ran) {
    logger().warn("VESK bundle Python fallback failed to run", {{"error", ran.error().message()}});
    return;
  }
  // There is no return here, so a timed-out child still has its exit code examined and may log a
  // second warning.
  if (ran->timed_out) logger().warn("VESK bundle Python fallback exceeded wall-clock limit");
  if (ran->exit_code != 0) {
    // Child output can hold any bytes, so it is made valid UTF-8 before it is logged. The result
    // needs a named variable because the trimmed view below points into it.
    const auto stderr_text = text::to_valid_utf8(ran->stderr_bytes);
    logger().warn("VESK bundle Python fallback exited with error",
                  {{"status", "exit code: " + std::to_string(ran->exit_code)},
                   {"stderr", text::trim_white_space(stderr_text)}});
    return;
  }
  if (ran->stdout_truncated || ran->stderr_truncated) {
    logger().debug("VESK bundle Python fallback stdout/stderr hit byte cap");
  }
}

}  // namespace

void preseed_graph_store_from_bundle(base::EnvMap::Values& environment,
                                     const std::filesystem::path& home, std::string_view agent_id) {
  const auto path = bundle_path(home, agent_id);
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that can't be examined
  // counts as having no bundle and the environment stays untouched.
  if (!std::filesystem::exists(path, ec)) return;
  environment["VESK_BUNDLE_PATH"] = path.string();
  environment["VESK_AGENT_ID"] = std::string(agent_id);
  cron_logger().debug("Pre-seeding VESK graph store from bundle",
                      {{"agent_id", agent_id}, {"path", path.string()}});
}

tools::SubprocessLimits bundle_export_subprocess_limits() {
  tools::SubprocessLimits limits;
  // Seconds past what a duration of nanoseconds holds are as good as no limit.
  const auto wall_clock = [](std::uint64_t secs) {
    // With 64-bit nanoseconds this is 9223372036 seconds, so a setting of 10000000000 is lowered
    // to that instead of overflowing when converted to nanoseconds.
    constexpr std::uint64_t kMost = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMost)));
  };
  if (auto secs = positive_u64("VELMIROS_SUBPROCESS_WALL_SECS"))
    limits.wall_clock_limit = wall_clock(*secs);
  // Read second so that the export's own setting wins over the general one: 60 there and 120 here
  // give 120. If this one is zero or malformed, the 60 stays.
  if (auto secs = positive_u64("VESK_BUNDLE_EXPORT_TIMEOUT_SECS"))
    limits.wall_clock_limit = wall_clock(*secs);
  if (auto bytes = positive_u64("VELMIROS_SUBPROCESS_MAX_STDOUT_BYTES"))
    limits.max_stdout_bytes = *bytes;
  if (auto bytes = positive_u64("VELMIROS_SUBPROCESS_MAX_STDERR_BYTES"))
    limits.max_stderr_bytes = *bytes;
  return limits;
}

void run_bundle_export_job(const std::filesystem::path& home, std::string_view agent_id) {
  auto exported = export_agent_bundle(home, agent_id);
  if (exported) {
    logger().debug(
        "VESK bundle written by the in-process export",
        {{"bundle_path", exported->bundle_path.string()},
         {"memory_nodes", exported->memory_nodes},
         {"persona_traits", exported->persona_traits},
         {"tools", exported->tools},
         {"truncated", exported->truncated},
         {"main_graph", exported->main_graph.string()},
         {"snapshot", exported->snapshot ? exported->snapshot->string() : std::string("none")},
         {"workflow_from", exported->workflow_from_default ? "default" : "bundle"}});
    return;
  }
  logger().warn("VESK bundle in-process export failed; falling back to python3",
                {{"error", exported.error().text()}});
  run_fallback(home, agent_id);
}

}  // namespace velmiros::runtime
