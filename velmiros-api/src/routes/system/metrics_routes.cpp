// GET /api/metrics: the daemon's counters and gauges in the Prometheus text format 0.0.4.
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>
#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/api/routes/system/system_routes.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

#include "velmiros/runtime/hardening/host_tool_gate.hpp"
#include "velmiros/runtime/llm/llm_metrics.hpp"
#include "velmiros/runtime/tool_runner/capability_gate.hpp"
#include "velmiros/runtime/tools/process/shell_guards.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/runtime/turn_metrics/planner_metrics.hpp"
#include "velmiros/runtime/vesk_runtime_bridge/bridge_counters.hpp"

namespace velmiros::api {
namespace {

// A label value as the exposition format escapes it.
std::string label_value(std::string_view value) {
  // Three characters are special inside a quoted label: backslash, double quote and line feed.
  // Each becomes two characters, so `a"b` (3 characters) comes out as `a\"b` (4), and a line feed
  // turns into a backslash and the letter n. Every other character passes unchanged.
  std::string out;
  // Sized for the case where nothing needs escaping; each escaped character adds one more, and the
  // string grows by itself.
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the header pair that must stand once before a family's samples. `help` goes out as it is,
// without the escaping that label values get, so a text passed here must hold no line feed or
// backslash. Double quotes are allowed in HELP text.
void family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// For samples without labels only. Lines with labels are put together where they are written,
// because each label value has to go through `label_value` first.
void sample(std::string& out, std::string_view name, std::uint64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// A complete family with one unlabelled sample. It must not be called twice with the same name in
// one exposition, since that would repeat the family's header and its series.
void counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  family(out, name, help, "counter");
  sample(out, name, value);
}

// The planner, host-gate and sticky-workflow counters, in the order they are written.
struct PlannerRow {
  // Both texts are views, not copies. The rows outlive the function that builds them, so these
  // must refer to string literals; a view of a temporary string would dangle.
  std::string_view name;
  std::string_view help;
  // The number read when the table was built, not a link to the live counter.
  std::uint64_t value;
};

// Takes one reading of every counter and returns the readings as plain rows. The counters are
// loaded one after another with no common lock, so turns running meanwhile can make neighbouring
// rows differ slightly in age.
std::vector<PlannerRow> planner_host_rows() {
  const auto& p = runtime::planner_counters();
  const auto& loop = runtime::agent_loop_counters();
  const auto& gate = runtime::tool_gate_counters();
  // `write_planner_host_metrics` loops over this list, so a new row here is all it takes to
  // publish another unlabelled counter. Its name must differ from the other families in the
  // exposition.
  return {
      {"marlquin_planner_native_infer_attempts_total",
       "Planner path: POST /velmir/v1/infer attempts.", p.native_infer_attempts_total.load()},
      {"marlquin_planner_native_infer_http_errors_total",
       "Planner path: native infer HTTP/parse failures.", p.native_infer_http_errors_total.load()},
      {"marlquin_planner_invalid_or_unstructured_total",
       "Infer returned planner_invalid_plan or missing structured plan.",
       p.invalid_or_unstructured_total.load()},
      {"marlquin_planner_plan_deserialize_errors_total",
       "deterministic_plan JSON did not deserialize to DeterministicPlan.",
       p.plan_deserialize_errors_total.load()},
      {"marlquin_planner_plan_executor_completed_total",
       "PlanExecutor finished without inner legacy fallback.",
       p.plan_executor_completed_total.load()},
      {"marlquin_planner_plan_executor_legacy_fallback_total",
       "PlanExecutor set fell_back_to_legacy.", p.plan_executor_legacy_fallback_total.load()},
      {"marlquin_planner_plan_executor_errors_total",
       "PlanExecutor returned Err (legacy loop follows).", p.plan_executor_errors_total.load()},
      {"marlquin_planner_graph_patch_adapter_dispatches_total",
       "Path B: vesk-runtime GraphPatchAdapter dispatch calls.",
       p.graph_patch_adapter_dispatches_total.load()},
      {"marlquin_planner_graph_patch_adapter_errors_total",
       "Path B: vesk-runtime GraphPatchAdapter dispatch errors.",
       p.graph_patch_adapter_errors_total.load()},
      {"marlquin_planner_local_patch_replan_calls_total",
       "LocalPatch ni.infer calls fired inside PlanExecutor.",
       p.local_patch_replan_calls_total.load()},
      {"marlquin_host_conversation_tool_strips_total",
       "Host gate removed tools for a conversation-only-classified turn.",
       runtime::host_conversation_tool_strips_total()},
      {"marlquin_host_planner_skips_conversation_total",
       "Planner path skipped: latest user classified as conversation-only.",
       loop.host_planner_skips_conversation_total.load()},
      {"marlquin_host_tool_patch_mismatch_denials_total",
       "execute_tool denied: tool not in allowed_tools (capability / infer ToolPatch mismatch).",
       gate.patch_mismatch_denials.load()},
      {"marlquin_host_tool_allow_once_granted_total",
       "User approved a one-time \"Allow once\" tool grant from the dashboard.",
       gate.allow_once_granted.load()},
      {"marlquin_host_tool_allow_once_denied_total",
       "User denied or let timeout an \"Allow once\" prompt; tool_patch_mismatch returned to "
       "model.",
       gate.allow_once_denied.load()},
      {"marlquin_sticky_workflow_active_turns_total",
       "Legacy/native-infer turns with sticky ToolPatch ceiling applied.",
       loop.sticky_workflow_active_turns_total.load()},
      {"marlquin_sticky_workflow_enabled_slash_total", "/workflow on or /sticky on applied.",
       loop.sticky_workflow_enabled_slash_total.load()},
      {"marlquin_sticky_workflow_cleared_explicit_total", "User cleared sticky via slash or PATCH.",
       loop.sticky_workflow_cleared_explicit_total.load()},
      {"marlquin_sticky_workflow_cleared_plain_chat_total",
       "Cleared due to conversation-only + clear_on_plain_chat.",
       loop.sticky_workflow_cleared_plain_chat_total.load()},
  };
}

// Nothing at all for an empty table; else HELP, TYPE and one sample per tool.
void write_tool_counter_family(std::string& out, std::string_view name, std::string_view help,
                               const std::vector<std::pair<std::string, std::uint64_t>>& pairs) {
  if (pairs.empty()) return;
  family(out, name, help, "counter");
  // The pair ("shell_exec", 3) in the error family becomes
  // `marlquin_planner_step_error_total{tool="shell_exec"} 3`. Pairs are not merged, so a tool may
  // occur only once in the table; a second pair would write the same series again.
  for (const auto& [tool, count] : pairs) {
    // A plan's tool names come from a model: escaped, so that none can add lines.
    out.append(name)
        .append("{tool=\"")
        .append(label_value(tool))
        .append("\"} ")
        .append(std::to_string(count))
        .append("\n");
  }
}

// The rendered text is appended unchanged. The registry is only read during the call, so the
// caller may pass a live one or a temporary.
void write_llm_http_metrics(std::string& out, const runtime::LlmMetricsRegistry& registry) {
  out += runtime::render_llm_metrics(registry);
}

// The fixed rows are written even when they are 0, so those series exist from the first scrape.
// The four per-tool families below differ: each appears only once its own table has an entry.
void write_planner_host_metrics(std::string& out) {
  for (const auto& row : planner_host_rows()) counter(out, row.name, row.help, row.value);
  // Each table is snapshotted separately, just before its family is written. A step that starts
  // and finishes between two snapshots can therefore show up under success while it is still
  // absent from dispatched.
  auto& steps = runtime::planner_step_counters();
  write_tool_counter_family(out, "marlquin_planner_step_dispatched_total",
                            "Plan step dispatched (tool call started) by tool.",
                            runtime::snapshot_tool_counts(steps.dispatched));
  write_tool_counter_family(out, "marlquin_planner_step_success_total",
                            "Plan step completed successfully by tool.",
                            runtime::snapshot_tool_counts(steps.success));
  write_tool_counter_family(out, "marlquin_planner_step_error_total",
                            "Plan step failed (after all escalation tiers) by tool.",
                            runtime::snapshot_tool_counts(steps.error));
  write_tool_counter_family(out, "marlquin_planner_step_optional_skipped_total",
                            "Optional plan step skipped on failure by tool.",
                            runtime::snapshot_tool_counts(steps.optional_skipped));
}

void write_shell_guard_metrics(std::string& out) {
  // Enforce and warn are separate counters because their outcomes differ: a denial stopped the
  // command, while a warning let it run. Adding them up would not give the number of blocked
  // commands.
  const auto& guards = runtime::tools::shell_guard_counters();
  counter(out, "marlquin_shell_path_guard_enforce_denies_total",
          "shell_exec path guard enforce-mode denials.", guards.path_enforce_denies.load());
  counter(out, "marlquin_shell_path_guard_warn_events_total",
          "shell_exec path guard warn-mode violations (still executed).",
          guards.path_warn_events.load());
  counter(out, "marlquin_shell_pid_guard_enforce_denies_total",
          "shell_exec PID guard enforce-mode denials.", guards.pid_enforce_denies.load());
  // Blank lines only group the output for a human reader; the text format ignores them.
  out += "\n";
}

// The agent gauges, then each agent's rolling hourly window of tokens and tool calls; no
// kernel reads as no agents.
void write_agent_metrics(std::string& out, kernel::Kernel* core) {
  // Only the labels are taken from each entry, read in place; a copy of every entry with its
  // manifest cost more than the whole exposition.
  struct Labels {
    // Kept beside the label texts because the quota of each agent is looked up by id after the
    // registry walk has ended.
    kernel::AgentId id;
    std::string name;
    std::string provider;
    std::string model;
  };
  // `windows` below stores pointers into this vector, so nothing may be added to it or removed
  // from it once those pointers are taken.
  std::vector<Labels> agents;
  std::uint64_t active = 0;
  // Without a kernel the vector stays empty and `active` stays 0. The families are still written
  // below, so a scraper sees zeros for the two agent gauges instead of missing series.
  if (core) {
    const auto& registry = core->agents().registry();
    // The size only saves reallocations; the walk below decides how many agents are listed.
    agents.reserve(registry.size());
    // The entry is lent to the callback by reference, so the strings needed later are copied out
    // here. Quotas are not asked for inside the walk but in a loop of their own afterwards.
    registry.read_each_entry([&](const kernel::AgentEntry& entry) {
      // Only the Running state counts as active. With three agents of which one is Running, the
      // gauges read active 1 and total 3.
      active += entry.state == types::AgentState::Running ? 1 : 0;
      agents.push_back(
          {entry.id, entry.name, entry.manifest.model.provider, entry.manifest.model.model});
    });
  }
  family(out, "marlquin_agents_active", "Number of active agents.", "gauge");
  sample(out, "marlquin_agents_active", active);
  family(out, "marlquin_agents_total", "Total number of registered agents.", "gauge");
  // Uses the number of entries collected, not a fresh `registry.size()`, so that active and total
  // describe the same walk and active cannot exceed total.
  sample(out, "marlquin_agents_total", agents.size());
  out += "\n";

  // Each family's samples follow its own HELP and TYPE lines: the exposition format gives a
  // sample that comes after another family's header no type.
  std::vector<std::pair<const Labels*, kernel::AgentQuota>> windows;
  // `core` is used here without a null check: a null `core` leaves `agents` empty, so the body
  // does not run. An agent for which no quota is returned is left out of both families below,
  // though it still counts in the total.
  for (const auto& entry : agents) {
    if (auto window = core->agents().agent_quota(entry.id)) windows.emplace_back(&entry, *window);
  }
  // A gauge in spite of the `_total` name: the value covers a rolling hour and can fall again.
  // Declared as a counter, each fall would be read as a reset and would distort computed rates.
  family(out, "marlquin_tokens_total", "Total tokens consumed (rolling hourly window).", "gauge");
  for (const auto& [entry, window] : windows) {
    // An agent `a` on provider `p` and model `m` with 120 tokens gives
    // `marlquin_tokens_total{agent="a",provider="p",model="m"} 120`. All three texts are escaped,
    // as any of them could hold a quote.
    out.append("marlquin_tokens_total{agent=\"")
        .append(label_value(entry->name))
        .append("\",provider=\"")
        .append(label_value(entry->provider))
        .append("\",model=\"")
        .append(label_value(entry->model))
        .append("\"} ")
        .append(std::to_string(window.tokens))
        .append("\n");
  }
  // A second pass over the same `windows`, so an agent's tokens and tool calls come from one quota
  // reading even though they are printed in different families.
  family(out, "marlquin_tool_calls_total", "Total tool calls (rolling hourly window).", "gauge");
  for (const auto& [entry, window] : windows) {
    out.append("marlquin_tool_calls_total{agent=\"")
        .append(label_value(entry->name))
        .append("\"} ")
        .append(std::to_string(window.tool_calls))
        .append("\n");
  }
  out += "\n";
}

void write_bridge_metrics(std::string& out) {
  // A counter missing from the bridge's object, or not a count, reads 0.
  const auto bridge = runtime::vesk_runtime_bridge_counters();
  // The test for an object comes first, and the iterator is only read after it is known not to be
  // the end. The number must be stored as unsigned: the string "7", -1 and even a positive value
  // held as a signed integer all give 0. A misspelt key gives 0 too, without an error, so the keys
  // below have to match the bridge's object exactly.
  auto bridge_value = [&bridge](const char* key) -> std::uint64_t {
    auto it = bridge.is_object() ? bridge.find(key) : bridge.end();
    return it != bridge.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  counter(out, "marlquin_vesk_runtime_bridge_cache_hits_total",
          "Total vesk-runtime bridge cache hits.", bridge_value("cache_hits"));
  counter(out, "marlquin_vesk_runtime_bridge_cache_misses_total",
          "Total vesk-runtime bridge cache misses.", bridge_value("cache_misses"));
  counter(out, "marlquin_vesk_runtime_bridge_construct_failures_total",
          "Total vesk-runtime bridge construction failures.", bridge_value("construct_failures"));
  counter(out, "marlquin_vesk_runtime_bridge_run_failures_total",
          "Total vesk-runtime bridge run failures.", bridge_value("run_failures"));
  out += "\n";
}

}  // namespace

// Builds the whole exposition in one string by letting each writer append to it in turn. The
// result is usable with or without a running kernel: parts that depend on it fall back to zeros or
// to an empty registry, while the process-wide counters are written either way.
std::string render_daemon_metrics(const AppState& state) {
  std::string out;
  // A starting size only; the text may grow past it.
  out.reserve(2048);
  family(out, "marlquin_uptime_seconds", "Time since daemon started.", "gauge");
  sample(out, "marlquin_uptime_seconds", uptime_seconds(state));
  out += "\n";

  // Locked once and held until the function returns. That keeps the kernel alive while
  // `write_agent_metrics` works with the raw pointer and while the driver factory's metrics are
  // read.
  auto core = state.kernel->core.lock();
  write_agent_metrics(out, core.get());

  // 0 stands in when there is no kernel, so the series stays present.
  const std::uint64_t panics = core ? core->supervisor()->panic_count() : 0;
  counter(out, "marlquin_panics_total", "Total supervisor panics since start.", panics);
  // Agents are restarted on request only; the supervisor restarts none itself.
  counter(out, "marlquin_restarts_total", "Total supervisor restarts since start.", 0);
  out += "\n";

  // The checks run from left to right and each guards the next: kernel, then factory, then its
  // metrics. If one is missing, a fresh registry is rendered through the same path, which keeps a
  // single writer for both cases.
  if (core && core->driver_factory() && core->driver_factory()->metrics()) {
    write_llm_http_metrics(out, *core->driver_factory()->metrics());
  } else {
    write_llm_http_metrics(out, runtime::LlmMetricsRegistry{});
  }

  write_planner_host_metrics(out);
  // The planner writer does not end with a blank line itself, unlike the agent, bridge and shell
  // guard writers, so it is added here.
  out += "\n";

  write_bridge_metrics(out);
  write_shell_guard_metrics(out);

  // The usual info pattern: the value is a constant 1 and the information sits in the label.
  // `kApiVersion` is appended without `label_value`, so it must contain no quote, backslash or
  // line feed.
  family(out, "marlquin_info", "VelmirOS version and build info.", "gauge");
  out.append("marlquin_info{version=\"").append(kApiVersion).append("\"} 1\n");
  return out;
}

// Replies 200 even when no kernel is running, since rendering copes with that. The version in the
// content type tells the scraper which text format to parse.
Response get_api_metrics(const std::shared_ptr<AppState>& state, Request&) {
  return Response::text(200, render_daemon_metrics(*state),
                        "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace velmiros::api
