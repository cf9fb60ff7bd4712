// The home browser's program run: a `.vesk` or `.lang` file under `workspaces/`, `vesk-library/`
// or `agents/` run by the language's command-line program, optionally under one agent's policy
// and bundle, with its combined output in the reply.
#include "velmiros/api/routes/system/daemon_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/daemon_route_helpers.hpp"
#include "routes/system/home_path_guard.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/cron/cron_routes.hpp"
#include "velmiros/api/routes/route_bodies.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/vesk_library/scheduled_program.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs one program file from the home directory and replies with its output. The handler gathers
// the checked request into a HomeRun: program_target settles the file and run_agent the agent, and
// a refusal from either becomes the reply at once. Only then is the slow part handed to a detached
// thread, where run_program sets up the program, runs it and builds the reply. The deferred part
// works on its own copies and a weak reference to the kernel, and its branches answer through the
// sink.
constexpr std::string_view kRunPath = "/api/velmiros-home/run-vesk";
constexpr std::string_view kNotAllowedDetail =
    "VESK runs from the dashboard are limited to paths under `workspaces/`, `vesk-library/`, or "
    "`agents/` (relative to your VelmirOS home), excluding blocked paths such as `data/` and "
    "secrets files.";
constexpr std::string_view kNotAllowedHint =
    "Upgrade to the latest VelmirOS if you still see errors mentioning home_editable_globs for "
    "Run \u2014 that gate was removed; Save/Move still require [dashboard] home_editable_globs.";
constexpr std::string_view kAgentIdHint =
    "Pass a valid agent UUID, or omit agent_id for a default permissive VESK policy.";

// The program run once the request passed its checks.
struct HomeRun {
  // The path as asked, after trimming. The reply and the telemetry use it, while `target` is the
  // resolved file that is run.
  std::string rel;
  fs::path target;
  std::optional<kernel::AgentId> agent;
  std::optional<std::uint64_t> timeout_secs;
  // Carried as text because the deferred part does not capture the request, yet its error replies
  // need the id.
  std::string request_id;
};

// Checks 1 to 6: the path names an existing program file in one of the run subtrees.
std::expected<fs::path, Response> program_target(const fs::path& home, const Request& request,
                                                 const std::string& rel) {
  const std::string path(kRunPath);
  // The checks on the text come first and touch no disk; only a path that passes them is resolved
  // and looked up.
  if (rel.empty()) {
    return std::unexpected(
        api_error(400, request, path, "Missing path",
                  "Field `path` must name a file relative to the VelmirOS home directory."));
  }
  if (!is_vesk_program_file(rel)) {
    return std::unexpected(
        api_error(400, request, path, "Not VESK",
                  "Only `.vesk` and `.lang` files can be run from the home browser."));
  }
  if (!is_vesk_run_path(rel)) {
    return std::unexpected(api_error(403, request, path, "Path not allowed",
                                     std::string(kNotAllowedDetail), std::string(kNotAllowedHint)));
  }
  auto target = resolve_home_path(home, rel);
  if (!target)
    return std::unexpected(api_error(400, request, path, "Invalid path", target.error().text()));
  std::error_code ec;
  // Also refuses a path that does not exist, since resolve_home_path accepts targets that are not
  // there yet.
  if (!fs::is_regular_file(*target, ec)) {
    return std::unexpected(
        api_error(400, request, path, "Not a file", rel + " is not a regular file."));
  }
  if (!target->has_parent_path()) {
    return std::unexpected(
        api_error(400, request, path, "Invalid path", "Missing parent directory."));
  }
  return std::move(*target);
}

// Check 7: a blank or absent agent id means no agent; any other must name a registered agent.
std::expected<std::optional<kernel::AgentId>, Response> run_agent(
    const kernel::Kernel& core, const Request& request, const std::optional<std::string>& given) {
  const std::string path(kRunPath);
  // nullopt is a success without an agent; refusals travel in the unexpected branch.
  if (!given) return std::nullopt;
  const std::string text(text::trim_white_space(*given));
  if (text.empty()) return std::nullopt;
  auto id = base::parse_uuid_any_form(text);
  if (!id) {
    return std::unexpected(api_error(400, request, path, "Invalid agent_id",
                                     "invalid UUID text \"" + text + "\"",
                                     std::string(kAgentIdHint)));
  }
  // Only the agent's existence is checked here. run_program takes a snapshot of its own when it
  // needs the manifest.
  if (!core.agents().registry().agent_entry_snapshot(*id)) {
    return std::unexpected(api_error(400, request, path, "Unknown agent",
                                     "No agent registered for id " + base::to_string(*id) + "."));
  }
  return *id;
}

// Blocks until the run is over, so it belongs on the detached thread. The credential resolver
// keeps `core` by reference, so the caller must hold the kernel for the whole call, as the handler
// does with its locked pointer.
Response run_program(kernel::Kernel& core, const HomeRun& run, std::stop_token stop) {
  kernel::ScheduledProgram program{
      .home = core.config().home_dir,
      .timeout_secs = run.timeout_secs,
      .agent_id = run.agent ? base::to_string(*run.agent) : std::string(),
      .manifest = std::nullopt,
      .resolve_credential =
          [&core](std::string_view name) { return core.resolve_credential(name); },
      .api_listen = core.config().api_listen,
      .stop = std::move(stop)};
  if (run.agent) {
    if (auto entry = core.agents().registry().agent_entry_snapshot(*run.agent)) {
      program.manifest = std::move(entry->manifest);
    }
  }
  auto ran = kernel::run_home_program(program, run.target);
  // Only a failed call to run_home_program gives 500. A program that ends with exit code 2 is
  // still answered with 200, with `ok` false and its output.
  if (!ran)
    return api_error(500, run.request_id, std::string(kRunPath), "Run failed", ran.error().text());
  const bool ok = ran->exit_code == 0;
  std::string output = ran->stdout_text;
  // Blank error output adds no section; other error output is appended untrimmed below the marker
  // line.
  if (!text::trim_white_space(ran->stderr_text).empty()) {
    output += "\n--- stderr ---\n" + ran->stderr_text;
  }
  // Successful and failing programs are both recorded; a run that ended in the 500 above is not.
  core.agents().append_product_telemetry("vesk_library_actions.jsonl",
                                         {{"action", ok ? "home_run_ok" : "home_run_err"},
                                          {"path_scope", std::string(vesk_path_scope(run.rel))},
                                          {"file_kind", std::string(vesk_file_kind(run.rel))}});
  return json_reply(200, Json{{"ok", ok},
                              {"output", std::move(output)},
                              {"path", run.rel},
                              {"requires_home_editable_globs", false}});
}

}  // namespace

// Letter case does not matter for the extension: `Job.VESK` is accepted.
bool is_vesk_program_file(std::string_view rel) {
  const std::string lower = text::to_ascii_lower(rel);
  return lower.ends_with(".vesk") || lower.ends_with(".lang");
}

// The folder name must stand at the very start, in lower case and followed by a slash, so
// `Workspaces/a.vesk` and a bare `workspaces` fail. A leading slash fails too, so the path must be
// trimmed beforehand. A protected name is refused even inside these folders.
bool is_vesk_run_path(std::string_view rel) {
  std::string path(rel);
  std::replace(path.begin(), path.end(), '\\', '/');
  const bool in_subtree = path.starts_with("workspaces/") || path.starts_with("vesk-library/") ||
                          path.starts_with("agents/");
  return in_subtree && !is_protected_home_path(path);
}

Response post_api_velmiros_home_run_vesk(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<VelmirosHomeRunVeskBody>(request);
  if (!body) return std::move(body.error());
  auto core = routes::kernel_of(state);
  if (!core) {
    return api_error(503, request, std::string(kRunPath), "Run failed",
                     "The kernel is not available.");
  }
  HomeRun run;
  run.rel = trim_leading_slashes(body->path);
  auto target = program_target(core->config().home_dir, request, run.rel);
  if (!target) return std::move(target.error());
  run.target = std::move(*target);
  auto agent = run_agent(*core, request, body->agent_id);
  if (!agent) return std::move(agent.error());
  run.agent = *agent;
  run.timeout_secs = body->timeout_secs;
  run.request_id = request.request_id.value_or("unknown");
  // The child may run for up to an hour: it waits on a thread of its own, not on a worker, and
  // ends when the client goes away.
  std::weak_ptr<kernel::Kernel> weak = core;
  // Only a weak pointer is captured, so a run waiting to start does not keep the kernel alive.
  // `client_gone` travels along and becomes the program's stop token.
  return Response::later([weak, run = std::move(run), gone = request.client_gone](ReplySink sink) {
    auto held = weak.lock();
    if (!held) {
      return sink(api_error(503, run.request_id, std::string(kRunPath), "Run failed",
                            "The kernel is not available."));
    }
    held->agents().run_detached([weak, run, gone, sink] {
      // The kernel may have gone before the thread starts, so it is looked up again. The locked
      // pointer then keeps it alive until run_program has returned.
      auto k = weak.lock();
      if (!k) {
        return sink(api_error(503, run.request_id, std::string(kRunPath), "Run failed",
                              "The kernel is not available."));
      }
      sink(run_program(*k, run, gone));
    });
  });
}

}  // namespace velmiros::api
