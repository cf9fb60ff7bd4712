// The planner path of a turn's first iteration: the native inference server plans the turn,
// the plan runs through the turn's tool dispatch, and a completed plan is the turn's answer.
// Every other outcome leaves the iteration to the ordinary model call.
#include "agent_turn_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/native_infer_driver.hpp"
#include "velmiros/runtime/drivers/native_infer_sessions.hpp"
#include "velmiros/runtime/hardening/native_infer_settings.hpp"
#include "velmiros/runtime/hardening/tool_call_checks.hpp"
#include "velmiros/runtime/hardening/tool_selection.hpp"
#include "velmiros/runtime/loop/turn_tools.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/runtime/mcp/vesk_context_policy.hpp"
#include "velmiros/runtime/plan_executor/plan_executor.hpp"
#include "velmiros/runtime/turn_metrics/planner_metrics.hpp"
#include "velmiros/text/ascii.hpp"
#include "vesk/memory/graph_writes.hpp"
#include "vesk/memory/recall_queries.hpp"

namespace velmiros::runtime {
namespace {

constexpr std::uint64_t kDefaultPlanWallMs = 60000;
// The longest wait for the agent's graph while its snapshot is read, and while a completed
// plan's nodes are written: a long memory write elsewhere costs the planner, not the turn.
constexpr std::chrono::milliseconds kSnapshotLockWaitMost{10000};
constexpr std::chrono::milliseconds kGraphWritesLockWait{5000};
// The set-up's look at the snapshot waits no longer than this for the graph.
constexpr std::chrono::milliseconds kSnapshotPreflightWait{5000};
constexpr std::int64_t kDefaultNonEpisodicWindowSecs = 2'592'000;
constexpr std::uint32_t kDefaultReplanCalls = 3;
constexpr std::uint32_t kDefaultRepairAttempts = 1;
constexpr std::string_view kFollowUpsHeading =
    "\n\nHost follow-ups (from inference `structured.follow_ups`):\n";
constexpr std::string_view kSynthesisAppendix =
    "\n\n[Planner synthesis \u2014 host tools already executed]\nAnswer the user using ONLY the "
    "tool_result blocks from this turn. Extract facts (numbers, quotes, snippets) directly from "
    "those results. Do not refuse to answer solely because financial or live data may be "
    "delayed; use whatever concrete values appear in the results.";

PolicyCaps caps_of(const types::RuntimeLimitsConfig& limits) {
  PolicyCaps caps;
  caps.max_steps = limits.max_iterations;
  caps.max_depth = limits.max_agent_call_depth;
  caps.max_wall_ms = limits.planner_max_wall_ms.value_or(kDefaultPlanWallMs);
  caps.max_replan_calls = limits.planner_max_replan_calls.value_or(kDefaultReplanCalls);
  return caps;
}

vesk::memory::MemorySnapshotLimits snapshot_limits(const types::RuntimeLimitsConfig& limits) {
  const auto seconds = [](std::int64_t value) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
  };
  vesk::memory::MemorySnapshotLimits out;
  out.episodic_window_secs = seconds(limits.snapshot_episodic_window_secs);
  out.episodic_max = limits.snapshot_episodic_max;
  out.semantic_top_n = limits.snapshot_semantic_top_n;
  out.procedural_top_n = limits.snapshot_procedural_top_n;
  out.persona_top_n = limits.snapshot_persona_top_n;
  out.non_episodic_window_secs =
      seconds(limits.snapshot_non_episodic_window_secs.value_or(kDefaultNonEpisodicWindowSecs));
  return out;
}

// The plan's wall time when it is shorter than the longest wait.
std::chrono::milliseconds snapshot_lock_wait(const types::RuntimeLimitsConfig& limits) {
  const auto most = static_cast<std::uint64_t>(kSnapshotLockWaitMost.count());
  return std::chrono::milliseconds(std::min(limits.planner_max_wall_ms.value_or(most), most));
}

// The reply of a plan the host ran itself: the counts of completed (and skipped) steps, the
// output of the plan's last step that left one (text as it is, any other value pretty-printed),
// then the planner's follow-ups.
std::string append_host_follow_ups(const DeterministicPlan& plan, const PlanRunOutcome& outcome,
                                   const std::vector<std::string>& follow_ups) {
  const std::string skipped =
      outcome.skipped_steps.empty()
          ? std::string()
          : ", " + std::to_string(outcome.skipped_steps.size()) + " skipped";
  const nlohmann::json* last = nullptr;
  for (auto step = plan.steps.rbegin(); step != plan.steps.rend() && last == nullptr; ++step) {
    if (auto found = outcome.outputs.find(step->id); found != outcome.outputs.end()) {
      last = &found->second;
    }
  }
  const std::string completed = std::to_string(outcome.completed_steps.size());
  std::string out;
  if (last != nullptr && !last->is_null()) {
    out = "Plan completed (" + completed + " steps" + skipped + ").\n";
    out += last->is_string() ? last->get<std::string>()
                             : last->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out = "Plan completed " + completed + " step(s)" + skipped + ".";
  }
  if (!follow_ups.empty()) {
    out += kFollowUpsHeading;
    for (const auto& follow_up : follow_ups) out += "- " + follow_up + "\n";
  }
  return out;
}

// A plan that read the web or drove the browser is answered in the model's words.
bool has_web_tools(const DeterministicPlan& plan) {
  return std::ranges::any_of(plan.steps, [](const PlanStep& step) {
    return step.tool == "web_search" || step.tool == "web_fetch" ||
           step.tool.starts_with("browser_");
  });
}

// What the plan did, as the tool calls and results of an ordinary tool round: one call and one
// result per step with an output, in plan order. Nothing when no step has one.
struct PlannerToolHistory {
  std::vector<types::ContentBlock> calls;
  std::vector<types::ContentBlock> results;
};

std::optional<PlannerToolHistory> synthesize_planner_tool_history(const DeterministicPlan& plan,
                                                                  const PlanRunOutcome& outcome,
                                                                  const ContextBudget& budget) {
  PlannerToolHistory history;
  for (const auto& step : plan.steps) {
    const auto output = outcome.outputs.find(step.id);
    if (output == outcome.outputs.end()) continue;
    const std::string id = "planner_" + step.id;
    history.calls.push_back(
        types::ContentBlock{types::ContentBlock::ToolUse{id, step.tool, step.args, {}}});
    const std::string text =
        output->second.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    history.results.push_back(types::ContentBlock{
        types::ContentBlock::ToolResult{id, step.tool, tool_result_budget(text, budget), false}});
  }
  if (history.calls.empty()) return std::nullopt;
  return history;
}

// The codes of the server's violation details, in their order.
std::vector<std::string> violation_codes(const ValidationResult& validation) {
  std::vector<std::string> codes;
  for (const auto& detail : validation.violation_details) codes.push_back(detail.code);
  return codes;
}

// The trace of the turn's planner events goes to the kernel; none without one. A turn inside an
// orchestration traces into the orchestration's trace, under its orchestrator and with the agent
// that called this one; any other turn into a trace of its own.
void fill_plan_context(PlanTraceReporter& context, const std::string& agent_id,
                       std::shared_ptr<KernelHandle> kernel,
                       const std::optional<types::OrchestrationContext>& orchestration) {
  auto trace_id = orchestration_trace_id(orchestration);
  context.trace_id = trace_id ? std::move(*trace_id) : base::to_string(base::new_uuid_v4());
  context.kernel = std::move(kernel);
  if (auto id = base::parse_uuid(agent_id)) {
    context.agent_id = *id;
    context.orchestrator_id = *id;
  }
  if (orchestration) {
    context.orchestrator_id = orchestration->orchestrator_id;
    const auto& chain = orchestration->call_chain;
    if (chain.size() >= 2) context.parent_agent_id = chain[chain.size() - 2];
  }
}

void trace_plan_fallback(const std::string& agent_id, const std::shared_ptr<KernelHandle>& kernel,
                         const std::optional<types::OrchestrationContext>& orchestration,
                         std::string reason) {
  if (!kernel) return;
  PlanTraceReporter context;
  fill_plan_context(context, agent_id, kernel, orchestration);
  emit_plan_trace_event(context, TraceEventType{TraceEventType::PlanFallback{std::move(reason)}});
}

const base::Logger& planner_log() {
  static const base::Logger instance("velmiros_runtime::agent_loop");
  return instance;
}

// The content of the request's last message whose role is exactly "user".
std::optional<std::string> last_user_content(const std::vector<InferChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return std::nullopt;
}

// The tool ceiling of the planner's session turns: the deterministic tool set, for a request
// about the agent language; none otherwise.
struct SessionToolPatch {
  std::optional<ToolPatch> patch;
  std::vector<std::string> names;
};

SessionToolPatch session_tool_patch(const InferRequest& request,
                                    const std::vector<std::string>& tool_names,
                                    const EnvLookup& env) {
  auto derived =
      planner_tool_patch(tool_names, last_user_content(request.messages), std::nullopt, env);
  if (!derived.patch) return {};
  ToolPatch patch;
  patch.mode = ToolPatchMode::Deterministic;
  patch.allowed_tools = derived.names;
  return {std::move(patch), std::move(derived.names)};
}

}  // namespace

void AgentTurn::State::planner_phase(std::string_view detail) const {
  // A stream nobody reads any more does not hold up the plan.
  if (inputs.stream_events) {
    // As said.
    (void)inputs.stream_events->send(stream_events::PhaseChange{"planner", std::string(detail)});
  }
}

void AgentTurn::State::snapshot_preflight() {
  persona_suppressed = false;
  if (!planner.eligible || !inputs.graph_memory) return;
  // The planner is sent the persona in its snapshot; the system prompt then leaves it out. The
  // snapshot read here only answers that question: the planner path reads its own.
  auto nodes =
      inputs.graph_memory->snapshot_nodes(snapshot_limits(inputs.limits), kSnapshotPreflightWait);
  if (nodes) {
    persona_suppressed = !nodes->persona.empty();
  } else if (nodes.error().kind == SnapshotNodesError::Kind::LockTimeout) {
    turn_steps::loop_log().warn(
        "snapshot preflight lock timed out (5s) \u2014 skipping persona suppression",
        {{"agent", agent_id}});
  }
}

std::optional<AgentSnapshot> AgentTurn::State::planner_snapshot(
    const std::vector<std::string>& tool_names, const PolicyCaps& caps) {
  AgentSnapshot snapshot;
  snapshot.agent_id = agent_id;
  snapshot.snapshot_version = 1;
  snapshot.tool_allowlist = tool_names;
  snapshot.policy_caps = caps;
  if (!inputs.graph_memory) return snapshot;
  const auto wait = snapshot_lock_wait(inputs.limits);
  auto nodes = inputs.graph_memory->snapshot_nodes(snapshot_limits(inputs.limits), wait);
  if (!nodes) {
    if (nodes.error().kind == SnapshotNodesError::Kind::LockTimeout) {
      planner_log().warn(fmt::format("snapshot build lock timed out ({}ms) \u2014 skipping "
                                     "planner this turn",
                                     wait.count()),
                         {{"agent", agent_id}});
    }
    return std::nullopt;
  }
  snapshot.persona = std::move(nodes->persona);
  snapshot.episodic = std::move(nodes->episodic);
  snapshot.semantic = std::move(nodes->semantic);
  snapshot.procedural = std::move(nodes->procedural);
  return snapshot;
}

InferRequest AgentTurn::State::planner_request(const AgentSnapshot& snapshot) {
  const auto& tool_names = snapshot.tool_allowlist;
  CompletionRequest shape;
  shape.model = strip_provider_prefix(manifest().model.model, manifest().model.provider);
  shape.messages = repaired_working();
  // The tools the planner path took for this iteration.
  shape.tools = offered;
  shape.system = system_prompt;
  InferRequest request = infer_request_for_completion(shape, inputs.env);
  request.session = InferSessionRef{agent_id, std::nullopt};
  request.policy.allow_tools = tool_names;
  request.policy.max_repair_attempts =
      inputs.limits.planner_max_repair_attempts.value_or(kDefaultRepairAttempts);
  request.policy.suppress_tools_for_turn = conversation_only;
  request.agent_snapshot = snapshot;
  // A turn without the connection list (a guest's) has no repository tools: the hints say so
  // rather than say nothing.
  request.planner_context_hints = planner_context_hints_for_turn(
      inputs.mcp_servers ? inputs.mcp_servers->tool_rows() : std::vector<McpToolRow>{});
  request.tool_surface = infer_tool_surface(manifest().metadata);
  request.sticky_workflow = workflow_sticky_state_from_json(session().sticky_workflow);
  return request;
}

std::optional<AgentLoopOutput> AgentTurn::State::planner_answer() {
  if (iteration != 0 || !planner.eligible || !planner.native_infer_url) return std::nullopt;
  auto& counters = planner_counters();
  if (inputs.streaming) planner_phase("native planner path selected; streaming final result");
  std::vector<std::string> tool_names;
  for (const auto& tool : offered_tools(ToolOffer::Planner)) tool_names.push_back(tool.name);
  planner_phase("Building agent snapshot\u2026");
  auto snapshot = planner_snapshot(tool_names, caps_of(inputs.limits));
  if (!snapshot) return std::nullopt;
  InferRequest request = planner_request(*snapshot);
  const SessionToolPatch tool_patch = session_tool_patch(request, tool_names, inputs.env);
  const NativeInferClient client =
      native_infer_client(*planner.native_infer_url, native_infer_api_key(inputs.env));
  counters.native_infer_attempts_total.fetch_add(1);
  planner_phase("Calling infer (streaming)\u2026");
  const InferSessionChoice choice{
      infer_session_mode(true, manifest().model.provider, manifest().model.model, inputs.env),
      manifest().name, tool_patch.patch};
  bool session_reused = false;
  auto reply = [&] {
    ScopedDriverStop stop(inputs.stop);
    return infer_with_session(client, request, session().infer_control_plane, inputs.stream_events,
                              choice, &session_reused, &session().infer_session_expires_at);
  }();
  if (!reply) {
    counters.native_infer_http_errors_total.fetch_add(1);
    return std::nullopt;
  }
  // A session that carried the tool patch before keeps this iteration's model call under it
  // should the plan not answer the turn.
  if (session_reused && tool_patch.patch) active_infer_tool_patch = tool_patch.names;
  result.total_usage.input_tokens += reply->usage.input_tokens;
  result.total_usage.output_tokens += reply->usage.output_tokens;

  // Only a validated deterministic plan is run.
  const auto& structured = reply->output.structured;
  if (!reply->validation.tool_calls_ok) {
    const auto codes = violation_codes(reply->validation);
    planner_log().warn(
        "Infer server validation failed (tool_calls_ok=false) \u2014 skipping planner, using "
        "legacy loop",
        {{"agent", manifest().name}, {"violation_codes", nlohmann::json(codes).dump()}});
    counters.invalid_or_unstructured_total.fetch_add(1);
    trace_plan_fallback(agent_id, inputs.kernel, inputs.orchestration,
                        fmt::format("server_validation_failed: {}", fmt::join(codes, ",")));
    return std::nullopt;
  }
  const std::string kind = structured && structured->is_object() && structured->contains("kind") &&
                                   (*structured)["kind"].is_string()
                               ? (*structured)["kind"].get<std::string>()
                               : std::string();
  if (kind != "deterministic_plan") {
    counters.invalid_or_unstructured_total.fetch_add(1);
    if (kind == "planner_invalid_plan") {
      const auto reason = structured->find("reason");
      trace_plan_fallback(agent_id, inputs.kernel, inputs.orchestration,
                          reason != structured->end() && reason->is_string()
                              ? reason->get<std::string>()
                              : std::string("infer_planner_invalid_plan"));
      planner_log().warn("Infer server returned planner_invalid_plan \u2014 using legacy tool loop",
                         {{"agent", manifest().name}});
    }
    return std::nullopt;
  }
  std::vector<std::string> follow_ups;
  if (auto list = structured->find("follow_ups"); list != structured->end() && list->is_array()) {
    for (const auto& item : *list) {
      if (item.is_string()) follow_ups.push_back(item.get<std::string>());
    }
  }
  auto plan = read_deterministic_plan_value(structured->value("plan", nlohmann::json()));
  if (!plan) {
    counters.plan_deserialize_errors_total.fetch_add(1);
    return std::nullopt;
  }
  return run_plan(std::move(request), client, std::move(*plan), std::move(*snapshot),
                  std::move(follow_ups));
}

std::optional<AgentLoopOutput> AgentTurn::State::run_plan(InferRequest request,
                                                          const NativeInferClient& client,
                                                          DeterministicPlan plan,
                                                          AgentSnapshot snapshot,
                                                          std::vector<std::string> follow_ups) {
  auto& counters = planner_counters();
  PlanRunInputs run;
  run.messages = request.messages;
  run.tool_surface = request.tool_surface;
  run.caps = snapshot.policy_caps;
  run.model = strip_provider_prefix(manifest().model.model, manifest().model.provider);
  run.snapshot = std::move(snapshot);
  const auto& names = run.snapshot.tool_allowlist;
  run.follow_ups = follow_ups;
  run.driver = inputs.driver.get();
  run.infer_client = client;
  run.tool_runner =
      [&](const std::string& step_id, const std::string& tool,
          const nlohmann::json& args) -> std::expected<nlohmann::json, PlanStepError> {
    return run_plan_step(step_id, tool, args, names);
  };
  // Each completed step is an episode of the agent's memory graph, numbered in the order the
  // steps completed within this run.
  const std::string plan_id = base::to_string(base::new_uuid_v4());
  std::uint32_t step_seq = 0;
  run.step_recorder = [&](const std::string& id, const std::string& tool,
                          const nlohmann::json& args,
                          const nlohmann::json& output) -> GraphMemoryResult<void> {
    return planner_step_episode_hook(plan_id, step_seq++, id, tool, args, output);
  };
  // The run's trace entries and progress events go to the kernel, its steps and progress lines
  // to the turn's stream; the trace is the orchestration's when the turn runs in one.
  PlanTraceReporter context;
  fill_plan_context(context, agent_id, inputs.kernel, inputs.orchestration);
  context.events = inputs.stream_events;
  run.context = &context;
  // Language steps the planner left without a source get the file the user's own words name.
  run.plan = patch_infer_plan_code_path(std::move(plan), inputs.user_message);
  const std::size_t graph_writes = run.plan.graph_writes.size();
  auto outcome = execute_deterministic_plan(run);
  if (!outcome) {
    counters.plan_executor_errors_total.fetch_add(1);
    if (graph_writes > 0) {
      planner_log().warn(
          "PlanExecutor error \u2014 plan.graph_writes were NOT applied (atomic-only policy)",
          {{"agent", manifest().name},
           {"skipped_graph_writes", graph_writes},
           {"error", outcome.error().text()}});
    }
    planner_log().warn("PlanExecutor failed \u2014 falling back to legacy loop",
                       {{"agent", manifest().name}, {"error", outcome.error().text()}});
    return std::nullopt;
  }
  if (outcome->fell_back_to_legacy) {
    counters.plan_executor_legacy_fallback_total.fetch_add(1);
    if (graph_writes > 0) {
      planner_log().warn(
          "Plan fell back to legacy loop \u2014 plan.graph_writes were NOT applied (atomic-only "
          "policy)",
          {{"agent", manifest().name}, {"skipped_graph_writes", graph_writes}});
    }
    planner_log().warn("Plan executor requested legacy fallback",
                       {{"agent", manifest().name},
                        {"completed_steps", outcome->completed_steps.size()},
                        {"skipped_steps", outcome->skipped_steps.size()}});
    return std::nullopt;
  }
  counters.plan_executor_completed_total.fetch_add(1);
  apply_plan_graph_writes(run.plan.graph_writes);
  std::optional<std::string> answer;
  if (has_web_tools(run.plan)) answer = synthesise_plan_answer(run.plan, *outcome);
  if (!answer) answer = append_host_follow_ups(run.plan, *outcome, follow_ups);
  types::Message reply;
  reply.role = types::Role::assistant;
  reply.content = *answer;
  push_both(reply);
  // The planner's answer is stored as the model's would be: a turn whose answer could not be
  // kept fails, unless its caller saves the answer itself.
  if (!inputs.caller_saves_answer) {
    if (auto saved = save_session(); !saved) {
      return std::unexpected(AgentLoopError{AgentLoopError::Kind::Memory, saved.error()});
    }
  } else {
    save_or_warn("Failed to save session after the planner's answer: {}");
  }
  return finish(std::move(*answer), AgentLoopOutcome::PlannerCompleted, 1);
}

std::expected<nlohmann::json, PlanStepError> AgentTurn::State::run_plan_step(
    const std::string& step_id, const std::string& tool, const nlohmann::json& args,
    const std::vector<std::string>& names) {
  // A tool outside the planner's list is refused by the dispatcher, as its result; a plan never
  // asks the operator for a one-time grant, so the turn's grants are not handed on.
  ToolCallContext context;
  context.caller_agent_id = agent_id;
  context.session_id = session().id;
  context.kernel = inputs.kernel;
  context.allowed_tools = names;
  context.hand_allowed_env = hand_allowed_env;
  context.telemetry = inputs.telemetry;
  context.orchestration_context = inputs.shared_orchestration;
  // A step's tool gets the time limit the same tool has in the ordinary loop, and ends on the
  // turn's stop.
  const ToolCall call{step_id, tool, args};
  auto outcome =
      std::move(run_tool_batch({&call}, false, inputs.tool_dispatch, context, inputs.stop).front());
  switch (outcome.kind) {
    case TimedToolOutcome::Kind::TimedOut:
      return std::unexpected(PlanStepError::timeout());
    case TimedToolOutcome::Kind::Stopped:
      return std::unexpected(PlanStepError::deterministic("the caller stopped the turn"));
    case TimedToolOutcome::Kind::Finished:
      break;
  }
  if (outcome.execution.is_error) {
    return std::unexpected(PlanStepError::deterministic(std::move(outcome.execution.content)));
  }
  return nlohmann::json{{"output", std::move(outcome.execution.content)}};
}

GraphMemoryResult<void> AgentTurn::State::planner_step_episode_hook(
    const std::string& plan_id, std::uint32_t step_seq, const std::string& step_id,
    const std::string& tool, const nlohmann::json& args, const nlohmann::json& output) const {
  if (!writer) return {};
  // A step's episode belongs to the plan run, not to the agent's memory project.
  auto written = writer->record_planner_step_episode(
      {tool, "plan:" + plan_id}, nlohmann::json{{"kind", "planner_step_completed"},
                                                {"plan_id", plan_id},
                                                {"step_seq", step_seq},
                                                {"step_id", step_id},
                                                {"tool", tool},
                                                {"args", args},
                                                {"output", output}});
  if (!written) return std::unexpected(GraphMemoryError::store(std::move(written.error())));
  return {};
}

// Only a plan that ran to its end writes into the graph. A write refused as a whole writes
// nothing; a node whose own write fails is left out and the rest are still written.
void AgentTurn::State::apply_plan_graph_writes(
    const std::vector<vesk::memory::GraphWrite>& writes) {
  if (writes.empty()) return;
  if (!writer) {
    planner_log().debug("plan graph_writes not applied: graph memory writes are off this turn",
                        {{"agent", manifest().name}, {"skipped_graph_writes", writes.size()}});
    return;
  }
  auto nodes = vesk::memory::graph_writes_to_memory_nodes(writes, agent_id);
  if (!nodes) {
    planner_log().warn("apply_graph_writes failed",
                       {{"agent", manifest().name}, {"error", nodes.error().message()}});
    return;
  }
  const auto outcome = writer->write_nodes(*nodes, kGraphWritesLockWait);
  if (outcome.lock_timed_out) {
    planner_log().warn("graph_writes lock timed out \u2014 nodes not persisted",
                       {{"agent", manifest().name}});
    return;
  }
  // A node that could not be written is left out; the others stand.
}

std::optional<std::string> AgentTurn::State::synthesise_plan_answer(const DeterministicPlan& plan,
                                                                    const PlanRunOutcome& outcome) {
  auto failed = [&](std::string error) -> std::optional<std::string> {
    planner_log().warn(
        "planner LLM synthesis failed \u2014 falling back to structured plan summary",
        {{"agent", manifest().name}, {"error", std::move(error)}});
    return std::nullopt;
  };
  auto history = synthesize_planner_tool_history(plan, outcome, budget);
  if (!history || !inputs.driver) {
    return failed("planner synthesis requested but no tool outputs present");
  }
  CompletionRequest request;
  request.model = strip_provider_prefix(manifest().model.model, manifest().model.provider);
  request.messages = repaired_working();
  request.messages.push_back(
      turn_steps::blocks_message(types::Role::assistant, std::move(history->calls)));
  request.messages.push_back(
      turn_steps::blocks_message(types::Role::user, std::move(history->results)));
  request.system = system_prompt + std::string(kSynthesisAppendix);
  request.max_tokens = manifest().model.max_tokens;
  request.temperature = manifest().model.temperature;
  auto response = inputs.driver->complete(request);
  if (!response) return failed("planner synthesis completion failed: " + response.error().text());
  std::string text(text::trim_ascii_blanks(completion_text(*response)));
  if (text.empty()) return failed("planner synthesis completion returned empty text");
  result.total_usage.input_tokens += response->usage.input_tokens;
  result.total_usage.output_tokens += response->usage.output_tokens;
  result.cache_creation_input_tokens += response->usage.cache_creation_input_tokens;
  result.cache_read_input_tokens += response->usage.cache_read_input_tokens;
  if (response->provider_charged_usd) {
    result.cost_usd = result.cost_usd.value_or(0.0) + *response->provider_charged_usd;
  }
  return text;
}

}  // namespace velmiros::runtime
