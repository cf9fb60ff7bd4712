// The run of a deterministic plan.
#include "velmiros/runtime/plan_executor/plan_executor.hpp"

#include <chrono>
#include <set>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/turn_metrics/planner_metrics.hpp"

namespace velmiros::runtime {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::plan_executor");
  return instance;
}

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<PlanRunOutcome, PlanExecutorError>;

PlanExecutorError plain_error(PlanExecutorError::Kind kind) {
  return {kind, {}, {}, {}};
}

PlanExecutorError step_failed(const std::string& id, PlanStepError error) {
  return {PlanExecutorError::Kind::StepFailed, id, std::move(error), {}};
}

PlanExecutorError repair_failed(std::string message) {
  return {PlanExecutorError::Kind::InferRepairFailed, {}, {}, std::move(message)};
}

// The state of one run; every step goes through `run_step`.
class PlanRun {
 public:
  explicit PlanRun(const PlanRunInputs& in) : in_(in) {
    for (const auto& id : in.plan.reasoning_required_at) reasoning_.insert(id);
    step_limit_ = in.caps.max_steps == 0 ? 1 : in.caps.max_steps;
  }

  Outcome run();

 private:
  // Empty when the step completed or was skipped; the run's end otherwise.
  std::optional<Outcome> run_step(const PlanStep& step);
  std::optional<Outcome> local_patch(const PlanStep& step, const PlanStepError& error);
  std::expected<nlohmann::json, PlanStepError> execute(const PlanStep& step,
                                                       const std::string& tool,
                                                       const nlohmann::json& args, bool reasoning);
  void succeeded(const std::string& id, const std::string& tool, const nlohmann::json& args,
                 nlohmann::json output, const std::optional<std::string>& use_id);
  std::optional<std::string> announce(const std::string& tool, const nlohmann::json& args);
  void trace(TraceEventType::PlanFallback fallback);
  void trace(const TraceEventType& kind);
  void progress(std::size_t number, const PlanStep& step, std::string_view status);
  const PlanStep* next_ready() const;
  PlanRunOutcome output(bool fell_back) const;
  std::uint64_t elapsed_ms() const;

  const PlanRunInputs& in_;
  Clock::time_point started_ = Clock::now();
  std::set<std::string> completed_;
  std::vector<std::string> skipped_;
  PlanOutputs outputs_;
  std::set<std::string> reasoning_;
  std::size_t step_limit_ = 1;
  std::uint32_t replans_ = 0;
};

std::uint64_t PlanRun::elapsed_ms() const {
  const auto elapsed = Clock::now() - started_;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void PlanRun::trace(const TraceEventType& kind) {
  if (in_.context) emit_plan_trace_event(*in_.context, kind);
}

void PlanRun::trace(TraceEventType::PlanFallback fallback) {
  trace(TraceEventType{fallback});
}

void PlanRun::progress(std::size_t number, const PlanStep& step, std::string_view status) {
  if (in_.context) report_plan_step_progress(*in_.context, number, step.id, step.tool, status);
}

std::optional<std::string> PlanRun::announce(const std::string& tool, const nlohmann::json& args) {
  if (!in_.context) return std::nullopt;
  return stream_plan_tool_use(*in_.context, tool, args);
}

const PlanStep* PlanRun::next_ready() const {
  for (const auto& step : in_.plan.steps) {
    if (completed_.contains(step.id)) continue;
    if (std::ranges::find(skipped_, step.id) != skipped_.end()) continue;
    const bool ready = std::ranges::all_of(
        step.depends_on, [&](const std::string& id) { return completed_.contains(id); });
    if (ready) return &step;
  }
  return nullptr;
}

PlanRunOutcome PlanRun::output(bool fell_back) const {
  PlanRunOutcome out;
  out.completed_steps.assign(completed_.begin(), completed_.end());
  out.skipped_steps = skipped_;
  out.outputs = outputs_;
  out.fell_back_to_legacy = fell_back;
  return out;
}

Outcome PlanRun::run() {
  if (in_.context) {
    in_.context->step_total = in_.plan.steps.size();
    trace(TraceEventType{TraceEventType::PlanStarted{in_.plan.steps.size(), in_.plan.confidence,
                                                     in_.plan.reasoning_required_at,
                                                     in_.follow_ups}});
  }
  while (true) {
    if (in_.caps.max_wall_ms < elapsed_ms()) {
      trace(TraceEventType::PlanFallback{"plan_wall_clock_exceeded"});
      return std::unexpected(plain_error(PlanExecutorError::Kind::WallClockExceeded));
    }
    const PlanStep* step = next_ready();
    if (!step) return output(false);
    if (completed_.size() >= step_limit_) {
      trace(TraceEventType::PlanFallback{"plan_max_steps_exceeded"});
      return std::unexpected(plain_error(PlanExecutorError::Kind::MaxStepsExceeded));
    }
    if (auto end = run_step(*step)) return std::move(*end);
  }
}

std::expected<nlohmann::json, PlanStepError> PlanRun::execute(const PlanStep& step,
                                                              const std::string& tool,
                                                              const nlohmann::json& args,
                                                              bool reasoning) {
  if (reasoning) {
    return run_reasoning_step(in_.driver, in_.model, in_.context, step, args, outputs_);
  }
  if (!in_.tool_runner) return std::unexpected(PlanStepError::tool_not_found(tool));
  return in_.tool_runner(step.id, tool, args);
}

void PlanRun::succeeded(const std::string& id, const std::string& tool, const nlohmann::json& args,
                        nlohmann::json output, const std::optional<std::string>& use_id) {
  bump_planner_metric(planner_step_counters().success, tool);
  if (use_id && in_.context)
    stream_plan_tool_result(*in_.context, *use_id, tool, plan_output_preview(output), false);
  if (in_.step_recorder) {
    if (auto hooked = in_.step_recorder(id, tool, args, output); !hooked) {
      logger().warn("planner episode write failed",
                    {{"step_id", id}, {"tool", tool}, {"error", hooked.error().text()}});
    }
  }
  outputs_[id] = std::move(output);
  completed_.insert(id);
}

std::optional<Outcome> PlanRun::run_step(const PlanStep& step) {
  trace(TraceEventType{TraceEventType::PlanStepStarted{step.id, step.tool}});
  progress(completed_.size() + 1, step, "running");
  auto args = fill_outputs_template(step.args, outputs_);
  if (!args) {
    trace(TraceEventType{TraceEventType::PlanStepFailed{step.id, step.tool, args.error().text}});
    return std::unexpected(step_failed(step.id, args.error()));
  }
  bump_planner_metric(planner_step_counters().dispatched, step.tool);
  const bool reasoning = reasoning_.contains(step.id);
  auto use_id = announce(step.tool, *args);
  auto result = execute(step, step.tool, *args, reasoning);
  if (!result && step.on_error == OnErrorPolicy::RetryOnce) {
    if (use_id)
      stream_plan_tool_result(*in_.context, *use_id, step.tool, result.error().message(), true);
    use_id = announce(step.tool, *args);
    result = execute(step, step.tool, *args, reasoning);
  }
  if (result) {
    succeeded(step.id, step.tool, *args, std::move(*result), use_id);
    trace(TraceEventType{TraceEventType::PlanStepCompleted{step.id, step.tool}});
    progress(completed_.size(), step, "completed");
    return std::nullopt;
  }
  const PlanStepError& error = result.error();
  if (step.optional) {
    bump_planner_metric(planner_step_counters().optional_skipped, step.tool);
    const std::string text = "optional: " + error.message();
    if (use_id) stream_plan_tool_result(*in_.context, *use_id, step.tool, text, false);
    trace(TraceEventType{TraceEventType::PlanStepFailed{step.id, step.tool, text}});
    progress(completed_.size() + 1, step, "optional_skipped");
    skipped_.push_back(step.id);
    return std::nullopt;
  }
  bump_planner_metric(planner_step_counters().error, step.tool);
  if (use_id) stream_plan_tool_result(*in_.context, *use_id, step.tool, error.message(), true);
  trace(TraceEventType{TraceEventType::PlanStepFailed{step.id, step.tool, error.message()}});
  progress(completed_.size() + 1, step, "failed");
  if (step.on_error == OnErrorPolicy::LocalPatch) return local_patch(step, error);
  return std::unexpected(step_failed(step.id, error));
}

std::optional<Outcome> PlanRun::local_patch(const PlanStep& step, const PlanStepError& error) {
  if (replans_ >= in_.caps.max_replan_calls) {
    trace(TraceEventType::PlanFallback{"replan_budget_exhausted"});
    return std::unexpected(plain_error(PlanExecutorError::Kind::ReplanBudgetExhausted));
  }
  if (!in_.infer_client) return std::unexpected(step_failed(step.id, error));
  nlohmann::json prior = nlohmann::json::object();
  for (const auto& [id, value] : outputs_) prior[id] = value;
  RepairContext repair{step.id, step.tool, error.message(), std::move(prior)};
  trace(TraceEventType{TraceEventType::PlanLocalPatch{step.id, replans_ + 1}});
  auto answer = infer_call(
      *in_.infer_client,
      build_repair_infer_request(in_.snapshot, in_.model, in_.messages, repair, in_.tool_surface));
  if (!answer) {
    trace(TraceEventType::PlanFallback{"local_patch_infer_failed: " + answer.error().text()});
    return std::unexpected(repair_failed(answer.error().text()));
  }
  ++replans_;
  planner_counters().local_patch_replan_calls_total.fetch_add(1);
  if (const auto& structured = answer->output.structured;
      structured && structured->is_object() && structured->contains("kind") &&
      (*structured)["kind"] == "planner_invalid_plan") {
    const auto reason = structured->find("reason");
    trace(TraceEventType::PlanFallback{reason != structured->end() && reason->is_string()
                                           ? reason->get<std::string>()
                                           : std::string("planner_invalid_plan")});
    return output(true);
  }
  auto repaired = parse_plan_step_repair(answer->output.text);
  if (!repaired) {
    trace(TraceEventType::PlanFallback{"parse_repair_step: " + repaired.error().text});
    return std::unexpected(repair_failed(repaired.error().text));
  }
  auto args = fill_outputs_template(repaired->args, outputs_);
  if (!args) return std::unexpected(step_failed(step.id, args.error()));
  auto use_id = announce(repaired->tool, *args);
  auto result = execute(reasoning_.contains(step.id) ? *repaired : step, repaired->tool, *args,
                        reasoning_.contains(step.id));
  if (!result) {
    bump_planner_metric(planner_step_counters().error, repaired->tool);
    if (use_id) {
      stream_plan_tool_result(*in_.context, *use_id, repaired->tool, result.error().message(),
                              true);
    }
    return std::unexpected(step_failed(step.id, result.error()));
  }
  // The repaired step takes the failed one's place: its output stands under the failed id.
  succeeded(step.id, repaired->tool, *args, std::move(*result), use_id);
  trace(TraceEventType{TraceEventType::PlanStepCompleted{step.id, repaired->tool}});
  return std::nullopt;
}

}  // namespace

static_assert(static_cast<int>(PlanToolError::Kind::ToolNotFound) ==
                  static_cast<int>(PlanStepError::Kind::ToolNotFound) &&
              static_cast<int>(PlanToolError::Kind::Timeout) ==
                  static_cast<int>(PlanStepError::Kind::Timeout));

PlanStepRunner dispatcher_step_runner(PlanToolRunner runner) {
  return [runner = std::move(runner)](
             const std::string& step_id, const std::string& tool,
             const nlohmann::json& args) -> std::expected<nlohmann::json, PlanStepError> {
    auto result = run_plan_tool_call(runner, step_id, tool, args);
    if (result) return std::move(*result);
    // The dispatcher's classification and the step's error have the same kinds.
    return std::unexpected(PlanStepError{static_cast<PlanStepError::Kind>(result.error().kind),
                                         std::move(result.error().text)});
  };
}

std::expected<PlanRunOutcome, PlanExecutorError> execute_deterministic_plan(
    const PlanRunInputs& inputs) {
  PlanRun run(inputs);
  return run.run();
}

}  // namespace velmiros::runtime
