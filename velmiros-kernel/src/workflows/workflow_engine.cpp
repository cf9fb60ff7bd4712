// The workflow runner: the step loop, the modes, the error modes and run retention.
#include "velmiros/kernel/workflows/workflow_engine.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

// The static is built on the first call and shared afterwards; C++ makes that first construction
// safe when several threads log at once.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::workflow");
  return instance;
}

using Clock = std::chrono::steady_clock;

// Whole milliseconds since a steady clock point, rounded down, so 1.9 ms gives 1. A negative
// difference becomes 0, because the cast to unsigned would turn it into a huge number.
std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Both sides are lowercased before the search, so "Done" is found in "ALL DONE". The match is on a
// substring, so it also succeeds inside a longer word.
bool contains_folded(std::string_view text, std::string_view needle) {
  return text::unicode_lower(text).find(text::unicode_lower(needle)) != std::string::npos;
}

using Attempt = std::expected<StepReply, WorkflowError>;

// Seconds are capped before the multiplication by 1000, so the product stays inside 64 bits: at
// most 2^40 s, about 1.1e15 ms. An ordinary value such as 30 gives 30000 ms.
std::chrono::milliseconds step_limit(const WorkflowStep& step) {
  // Beyond about 292 years the milliseconds overflow; no step waits that long.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(step.timeout_secs, 1ull << 40) * 1000));
}

// Both retention passes use this test, so a run in any other state is never evicted, however old
// it is or however full the map.
bool finished(const WorkflowRun& r) {
  return r.state == WorkflowRunState::Completed || r.state == WorkflowRunState::Failed;
}

// The age pass of retention: a finished run older than the limit, counted from its end (its
// start when it has none), is dropped.
void evict_expired_runs(std::map<base::Uuid, WorkflowRun>& runs, base::TimePoint now,
                        std::uint64_t ttl_secs) {
  // Runs are erased in place and no lock is taken here, so the caller must hold runs_mutex_
  // exclusively, as create_run does.
  std::erase_if(runs, [&](const auto& entry) {
    const auto& r = entry.second;
    if (!finished(r)) return false;
    const auto age = now - r.completed_at.value_or(r.started_at);
    // A run exactly at the limit stays. With a limit of 3600, a run that ended 3600 s ago is kept
    // and one that ended 3601 s ago is dropped.
    if (age <= std::chrono::seconds(static_cast<std::int64_t>(ttl_secs))) return false;
    logger().debug("TTL eviction workflow run",
                   {{"run_id", base::to_string(r.id)}, {"ttl_secs", ttl_secs}});
    return true;
  });
}

}  // namespace

// The runner is kept for the engine's whole life; every step attempt, fan-out members included, is
// started through it.
WorkflowEngine::WorkflowEngine(TaskRunner detach) : detach_(std::move(detach)) {}

// A workflow whose id is already registered replaces the earlier definition instead of being
// refused.
base::Uuid WorkflowEngine::register_workflow(Workflow workflow) {
  // The id is copied first because the workflow is moved into the map, while the id is still
  // needed for the log and the return value.
  const base::Uuid id = workflow.id;
  std::unique_lock lock(definitions_mutex_);
  definitions_.insert_or_assign(id, std::move(workflow));
  logger().info("Workflow registered", {{"workflow_id", base::to_string(id)}});
  return id;
}

// Returns a copy, so the caller can read the definition after the lock is gone while others update
// or remove it.
std::optional<Workflow> WorkflowEngine::get_workflow(const base::Uuid& id) const {
  std::shared_lock lock(definitions_mutex_);
  auto it = definitions_.find(id);
  if (it == definitions_.end()) return std::nullopt;
  return it->second;
}

std::vector<Workflow> WorkflowEngine::list_workflows() const {
  std::shared_lock lock(definitions_mutex_);
  std::vector<Workflow> out;
  for (const auto& [id, w] : definitions_) out.push_back(w);
  return out;
}

// Returns false for an unknown id. Existing runs of the workflow stay in runs_; one that has not
// started yet will fail in run_workflow when it looks up its definition.
bool WorkflowEngine::remove_workflow(const base::Uuid& id) {
  std::unique_lock lock(definitions_mutex_);
  return definitions_.erase(id) > 0;
}

// Replaces name, description and steps together under one exclusive lock, so no reader sees a mix
// of old and new. The id stays, and a run already executing keeps the copy it took at its start.
std::optional<Workflow> WorkflowEngine::update_workflow(const base::Uuid& id, std::string name,
                                                        std::string description,
                                                        std::vector<WorkflowStep> steps) {
  std::unique_lock lock(definitions_mutex_);
  auto it = definitions_.find(id);
  if (it == definitions_.end()) return std::nullopt;
  it->second.name = std::move(name);
  it->second.description = std::move(description);
  it->second.steps = std::move(steps);
  logger().info("Workflow updated", {{"workflow_id", base::to_string(id)}});
  return it->second;
}

// Stores a new run for a known workflow, making room for it first; an unknown workflow gives
// nullopt and evicts nothing. Nothing is executed here: the returned id is what run_workflow
// takes.
std::optional<base::Uuid> WorkflowEngine::create_run(const base::Uuid& workflow, std::string input,
                                                     std::size_t max_retained,
                                                     std::optional<std::uint64_t> ttl_secs) {
  // get_workflow releases the definitions lock before runs_mutex_ is taken below, so this method
  // never holds both.
  auto definition = get_workflow(workflow);
  if (!definition) return std::nullopt;
  WorkflowRun run;
  run.id = base::new_uuid_v4();
  run.workflow_id = workflow;
  // The name is copied into the run, so the record stays readable after the workflow is renamed or
  // removed.
  run.workflow_name = definition->name;
  run.input = std::move(input);
  run.started_at = std::chrono::system_clock::now();
  // Taken before the run is moved into the map, since the id serves as both key and return value.
  const base::Uuid id = run.id;
  std::unique_lock lock(runs_mutex_);
  // The age pass comes first, so places freed by expired runs count before the cap evicts younger
  // ones.
  if (ttl_secs) evict_expired_runs(runs_, std::chrono::system_clock::now(), *ttl_secs);
  if (runs_.size() >= max_retained) {
    std::vector<std::pair<base::TimePoint, base::Uuid>> done;
    for (const auto& [rid, r] : runs_) {
      if (finished(r)) done.emplace_back(r.started_at, rid);
    }
    // Oldest start first, because eviction takes from the front. Runs with equal start times keep
    // the id order in which the map yielded them.
    std::stable_sort(done.begin(), done.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // How many must go so that the new run still fits: with 12 runs and a cap of 10, 13 - 10 = 3.
    // The min keeps the unsigned subtraction from wrapping below zero.
    std::size_t excess = runs_.size() + 1 - std::min(runs_.size() + 1, max_retained);
    // Stops early when the finished runs are used up. Unfinished runs are kept and the new one is
    // still added, so the map can grow past the cap, even with a cap of 0.
    for (std::size_t i = 0; i < done.size() && excess > 0; ++i, --excess) {
      runs_.erase(done[i].second);
      logger().debug("Evicted old workflow run (count cap)",
                     {{"run_id", base::to_string(done[i].second)}});
    }
  }
  runs_.emplace(id, std::move(run));
  return id;
}

// The result is a snapshot; steps recorded later do not appear in it, so a caller following
// progress has to ask again.
std::optional<WorkflowRun> WorkflowEngine::get_run(const base::Uuid& id) const {
  std::shared_lock lock(runs_mutex_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

// Copies every run under the shared lock, in id order rather than by start time.
std::vector<WorkflowRun> WorkflowEngine::list_runs() const {
  std::shared_lock lock(runs_mutex_);
  std::vector<WorkflowRun> out;
  for (const auto& [id, r] : runs_) out.push_back(r);
  return out;
}

// Appends in call order, which is the order in which the pass hands over its results. A run no
// longer in the map is ignored.
void WorkflowEngine::record(const base::Uuid& run, StepResult result) {
  std::unique_lock lock(runs_mutex_);
  if (auto it = runs_.find(run); it != runs_.end()) {
    it->second.step_results.push_back(std::move(result));
  }
}

// Closes a run: the text becomes its output on success and its error on failure. It takes
// runs_mutex_ exclusively, so a caller must not hold that mutex.
void WorkflowEngine::finish(const base::Uuid& run, bool ok, const std::string& text) {
  std::unique_lock lock(runs_mutex_);
  auto it = runs_.find(run);
  if (it == runs_.end()) return;
  auto& r = it->second;
  if (ok) {
    r.state = WorkflowRunState::Completed;
    r.output = text;
  } else {
    r.state = WorkflowRunState::Failed;
    r.error = text;
  }
  // Setting the end time matters for retention, which counts a run's age from here.
  r.completed_at = std::chrono::system_clock::now();
}

// Marks a run as failed from outside the step loop. An unknown run, or one found already finished,
// is left as it is.
void WorkflowEngine::fail_run(const base::Uuid& run, const std::string& error) {
  {
    // The inner block releases the shared lock before finish takes the same mutex exclusively;
    // holding both in one thread would deadlock.
    std::shared_lock lock(runs_mutex_);
    auto it = runs_.find(run);
    if (it == runs_.end() || it->second.state == WorkflowRunState::Completed ||
        it->second.state == WorkflowRunState::Failed) {
      return;
    }
  }
  finish(run, false, error);
}

// Sends one step under its time limit and applies its error mode. There are three outcomes: a
// reply, an empty optional when the step was skipped, or an error that ends the run.
std::expected<std::optional<StepReply>, WorkflowError> WorkflowEngine::execute_step_with_error_mode(
    const WorkflowStep& step, const base::Uuid& agent, const std::string& message,
    const StepSender& sender, std::size_t index, std::stop_token stop) {
  // The outer optional is empty when no result came, which all three modes below report as a
  // timeout; the inner expected holds the sender's reply or its error.
  const auto attempt = [&]() -> std::optional<Attempt> {
    // The task gets its own copies of the sender, message and step, so it does not depend on this
    // stack frame.
    return run_within<Attempt>(detach_, step_limit(step), stop,
                               [sender, agent, message, step, index](std::stop_token cancel) {
                                 return sender(agent, message, step, index, std::move(cancel));
                               });
  };
  const std::string secs = std::to_string(step.timeout_secs);
  if (std::holds_alternative<ErrorMode::Fail>(step.error_mode.value)) {
    auto result = attempt();
    if (!result) {
      return std::unexpected(WorkflowError::of(
          WorkflowErrorKind::TimedOut, "Step '" + step.name + "' timed out after " + secs + "s"));
    }
    // The sender's error kind is kept and only the text gains the step name, so callers can still
    // tell kinds apart.
    if (!*result) {
      return std::unexpected(WorkflowError::of(
          result->error().kind, "Step '" + step.name + "' failed: " + result->error().text()));
    }
    return std::optional<StepReply>(**result);
  }
  // Timeouts and errors alike are only logged here, and the empty optional tells the caller to go
  // on without a reply.
  if (std::holds_alternative<ErrorMode::Skip>(step.error_mode.value)) {
    auto result = attempt();
    if (!result) {
      logger().warn("Step '" + step.name + "' timed out (skipping) after " + secs + "s");
      return std::optional<StepReply>();
    }
    if (!*result) {
      logger().warn("Step '" + step.name + "' failed (skipping): " + result->error().text());
      return std::optional<StepReply>();
    }
    return std::optional<StepReply>(**result);
  }
  // Retry is the one mode left after the two checks above; std::get throws if the variant holds
  // anything else.
  const std::uint32_t max_retries = std::get<ErrorMode::Retry>(step.error_mode.value).max_retries;
  std::string last_error;
  WorkflowErrorKind last_kind = WorkflowErrorKind::Failed;
  // The first try is not a retry, so max_retries of 2 allows three attempts (n = 0, 1, 2) and 0
  // allows one. Attempts follow each other without a pause.
  for (std::uint32_t n = 0; n <= max_retries; ++n) {
    auto result = attempt();
    if (result && *result) return std::optional<StepReply>(**result);
    if (!result) {
      last_error = "timed out after " + secs + "s";
      last_kind = WorkflowErrorKind::TimedOut;
      // The last attempt logs no "retrying" line, since nothing follows it; its failure goes into
      // the returned error instead.
      if (n < max_retries) {
        logger().warn("Step '" + step.name + "' attempt " + std::to_string(n + 1) +
                      " timed out, retrying");
      }
    } else {
      last_error = result->error().text();
      last_kind = result->error().kind;
      if (n < max_retries) {
        logger().warn("Step '" + step.name + "' attempt " + std::to_string(n + 1) +
                      " failed: " + last_error + ", retrying");
      }
    }
    // Checked after a failed attempt, so a stop request prevents further retries but a reply that
    // did arrive is still returned.
    if (stop.stop_requested()) break;
  }
  // Kind and text come from the last attempt alone; earlier failures appear only in the log.
  return std::unexpected(WorkflowError::of(last_kind, "Step '" + step.name + "' failed after " +
                                                          std::to_string(max_retries) +
                                                          " retries: " + last_error));
}

namespace {

using AgentRef = std::pair<base::Uuid, std::string>;
using StepOutcome = std::expected<std::optional<StepReply>, WorkflowError>;
// The index of the step to run next, or the error that ends the run.
using NextStep = std::expected<std::size_t, WorkflowError>;

WorkflowError agent_not_found(const std::string& step) {
  return WorkflowError::of(WorkflowErrorKind::NotFound, "Agent not found for step '" + step + "'");
}

// One pass over a run's steps: what the steps carry from one to the next, and the engine's
// operations they call.
struct WorkflowPass {
  // This and the other reference members are not owned, so the steps, resolver, sender and runner
  // must outlive the pass. run_workflow keeps its own copy of the workflow for that reason.
  const std::vector<WorkflowStep>& steps;
  const StepResolver& resolver;
  const StepSender& sender;
  std::stop_token stop;
  const TaskRunner& detach;
  std::function<void(StepResult)> record;
  // Runs a step with its error mode applied. Fan-out does not go through it and uses sender and
  // detach directly.
  std::function<StepOutcome(const WorkflowStep&, const base::Uuid&, const std::string&,
                            std::size_t)>
      execute;
  // Never changed after the start; only a custom aggregation reads it, to show its agent the
  // original request.
  std::string initial_input;
  // The text the next step works on: the run's input at first, then the latest output. Its last
  // value is the run's output.
  std::string current;
  // Outputs waiting for a collect step, oldest first. A collect step shrinks them to a single
  // entry.
  std::vector<std::string> collected;
  // Outputs stored under a step's output_var for use in later prompts; a later step with the same
  // name overwrites the value.
  std::map<std::string, std::string> variables;
};

StepResult result_of(std::string name, const AgentRef& agent, const StepReply& reply,
                     std::uint64_t ms) {
  return StepResult{std::move(name),
                    base::to_string(agent.first),
                    agent.second,
                    reply.text,
                    reply.input_tokens,
                    reply.output_tokens,
                    ms};
}

// A sequential, adaptive or conditional step: one message to the step's agent.
NextStep run_single_step(WorkflowPass& pass, std::size_t i) {
  const WorkflowStep& step = pass.steps[i];
  const auto* conditional = std::get_if<types::StepMode::Conditional>(&step.mode.value);
  // Tested before the agent is resolved, so a conditional step that does not apply cannot fail the
  // run over a missing agent. The text tested is the current one, and it passes on unchanged.
  if (conditional && !contains_folded(pass.current, conditional->condition)) {
    logger().info("Conditional step skipped (condition not met)",
                  {{"step", i + 1}, {"name", step.name}, {"condition", conditional->condition}});
    return i + 1;
  }
  auto agent = pass.resolver(step.agent);
  if (!agent) return std::unexpected(agent_not_found(step.name));
  const std::string message = expand_variables(step.prompt_template, pass.current, pass.variables);
  const auto started = Clock::now();
  auto reply = pass.execute(step, agent->first, message, i);
  const auto ms = elapsed_ms(started);
  if (!reply) return std::unexpected(reply.error());
  // The step was skipped by its error mode. Nothing is recorded or collected, so the next step
  // works on the same text as this one did.
  if (!*reply) {
    if (!conditional) logger().info("Step skipped", {{"step", i + 1}, {"name", step.name}});
    return i + 1;
  }
  // The reply is recorded first, then becomes a variable if asked for, an entry for a later
  // collect, and the input of the next step.
  pass.record(result_of(step.name, *agent, **reply, ms));
  if (step.output_var) pass.variables[*step.output_var] = (*reply)->text;
  pass.collected.push_back((*reply)->text);
  pass.current = (*reply)->text;
  if (!conditional) {
    logger().info("Step completed", {{"step", i + 1}, {"name", step.name}, {"duration_ms", ms}});
  }
  return i + 1;
}

struct FanOutMember {
  AgentRef agent;
  std::string message;
};

// Sends every member at once; each has its own limit and none cancels another.
std::vector<std::optional<Attempt>> send_fan_out(const WorkflowPass& pass, std::size_t first,
                                                 const std::vector<FanOutMember>& members) {
  // Sized up front so that each thread writes only its own slot; no lock is needed and the order
  // follows the steps, not the finishing times.
  std::vector<std::optional<Attempt>> results(members.size());
  std::vector<std::jthread> waits;
  for (std::size_t m = 0; m < members.size(); ++m) {
    // The index m is captured by value because the loop goes on changing it. The rest is captured
    // by reference, which holds because all threads are joined before this function returns.
    waits.emplace_back([&, m] {
      const WorkflowStep member = pass.steps[first + m];
      const auto agent = members[m].agent.first;
      const auto message = members[m].message;
      // run_within is called directly, so a member's error_mode is not consulted: each member gets
      // one attempt.
      results[m] =
          run_within<Attempt>(pass.detach, step_limit(member), pass.stop,
                              [sender = pass.sender, agent, message, member,
                               index = first + m](std::stop_token cancel) {
                                return sender(agent, message, member, index, std::move(cancel));
                              });
    });
  }
  waits.clear();  // joins every wait before the results are read
  return results;
}

// The run of fan-out steps that starts at `i`, sent together; the first failure ends the run.
NextStep run_fan_out(WorkflowPass& pass, std::size_t i) {
  const auto& steps = pass.steps;
  std::size_t end = i;
  // Takes in the neighbouring fan-out steps, leaving end one past the last. With fan-out at 2, 3
  // and 4 and a collect at 5, end is 5, which is also the step to run next.
  while (end < steps.size() &&
         std::holds_alternative<types::StepMode::FanOut>(steps[end].mode.value)) {
    ++end;
  }
  std::vector<FanOutMember> members;
  // All agents are resolved and all prompts expanded before anything is sent. A missing agent
  // therefore ends the run with no member started, and no member sees another's output.
  for (std::size_t m = i; m < end; ++m) {
    auto agent = pass.resolver(steps[m].agent);
    if (!agent) return std::unexpected(agent_not_found(steps[m].name));
    members.push_back(
        {*agent, expand_variables(steps[m].prompt_template, pass.current, pass.variables)});
  }
  const auto started = Clock::now();
  const auto results = send_fan_out(pass, i, members);
  // Time for the whole group, so every member's record carries the same duration, that of the
  // slowest.
  const auto ms = elapsed_ms(started);
  // Goes through the results in step order after all have ended. Members before the first failure
  // are already recorded when the run ends; those after it are not, even if they replied.
  for (std::size_t m = 0; m < members.size(); ++m) {
    const WorkflowStep& member = steps[i + m];
    if (!results[m] || !*results[m]) {
      const std::string message =
          !results[m] ? "FanOut step '" + member.name + "' timed out after " +
                            std::to_string(member.timeout_secs) + "s"
                      : "FanOut step '" + member.name + "' failed: " + results[m]->error().text();
      logger().warn("", {{"error_msg", message}});
      return std::unexpected(WorkflowError::of(
          !results[m] ? WorkflowErrorKind::TimedOut : results[m]->error().kind, message));
    }
    const StepReply& reply = **results[m];
    pass.record(result_of(member.name, members[m].agent, reply, ms));
    if (member.output_var) pass.variables[*member.output_var] = reply.text;
    pass.collected.push_back(reply.text);
    // Overwritten by each member, so a next step other than a collect works on the reply of the
    // last member in step order.
    pass.current = reply.text;
  }
  logger().info("FanOut steps completed", {{"count", members.size()}, {"duration_ms", ms}});
  return end;
}

// What an aggregation that asks an agent sends, to whom, and its texts.
struct AggregationCall {
  std::string prompt;
  std::string agent_name;
  // Serves as the suffix of the recorded step name, and the value "best_of" also decides how the
  // reply is read.
  std::string kind;
  std::string not_found;
  std::string skipped;
};

// Fills in the call for the three strategies that need an agent; any other would make the std::get
// below throw, so run_collect must sort those out first.
AggregationCall aggregation_call(const AggregationStrategy& strategy, const WorkflowStep& step,
                                 const WorkflowPass& pass) {
  using A = AggregationStrategy;
  AggregationCall call;
  if (const auto* b = std::get_if<A::BestOf>(&strategy.value)) {
    call.prompt = build_best_of_prompt(b->criteria, pass.collected);
    call.agent_name = b->evaluator_agent;
    call.kind = "best_of";
    call.not_found = "Evaluator agent '" + call.agent_name + "' not found for collect BestOf";
    call.skipped = "Collect BestOf step '" + step.name + "' was skipped";
  } else if (const auto* s = std::get_if<A::Summarize>(&strategy.value)) {
    call.prompt = build_summarize_prompt(s->max_length, pass.collected);
    call.agent_name = s->summarizer_agent;
    call.kind = "summarize";
    call.not_found = "Summarizer agent '" + call.agent_name + "' not found for collect";
    call.skipped = "Collect Summarize step '" + step.name + "' was skipped";
  } else {
    const auto& c = std::get<A::Custom>(strategy.value);
    // Unlike the other two, a custom prompt can also draw on the run's original input and its
    // variables.
    call.prompt = build_custom_aggregation_prompt(c.aggregation_prompt, pass.collected,
                                                  pass.initial_input, pass.variables);
    call.agent_name = c.aggregator_agent;
    call.kind = "custom";
    call.not_found = "Aggregator agent '" + call.agent_name + "' not found for collect";
    call.skipped = "Collect Custom step '" + step.name + "' was skipped";
  }
  return call;
}

// Asks the aggregating agent over the collected outputs; the aggregate, or the error text.
std::expected<std::string, WorkflowError> aggregate_by_agent(WorkflowPass& pass,
                                                             const AggregationStrategy& strategy,
                                                             std::size_t i) {
  const WorkflowStep& step = pass.steps[i];
  const AggregationCall call = aggregation_call(strategy, step, pass);
  auto agent = pass.resolver(StepAgent{StepAgent::ByName{call.agent_name}});
  if (!agent)
    return std::unexpected(WorkflowError::of(WorkflowErrorKind::NotFound, call.not_found));
  // A temporary step lets the request go through the same execute path as ordinary steps. It takes
  // over the collect step's time limit and error mode, so a Retry there repeats the aggregation
  // request.
  WorkflowStep aggregate{step.name + "\u2192aggregate",
                         StepAgent{StepAgent::ByName{call.agent_name}},
                         call.prompt,
                         types::StepMode{types::StepMode::Sequential{}},
                         step.timeout_secs,
                         step.error_mode,
                         std::nullopt,
                         std::nullopt};
  const auto started = Clock::now();
  auto reply = pass.execute(aggregate, agent->first, call.prompt, i);
  const auto ms = elapsed_ms(started);
  if (!reply) return std::unexpected(reply.error());
  // A skip is an error here, because without a reply there is no aggregate to pass on. A collect
  // step in Skip mode can therefore still end the run.
  if (!*reply) return std::unexpected(WorkflowError::of(WorkflowErrorKind::Failed, call.skipped));
  std::string aggregated;
  // For best_of the reply only names a choice. It is parsed against the number of outputs into an
  // index, and the chosen output itself moves on word for word.
  if (call.kind == "best_of") {
    auto choice = parse_best_of_choice((*reply)->text, pass.collected.size());
    if (!choice) return std::unexpected(choice.error());
    aggregated = pass.collected[*choice];
  } else {
    aggregated = (*reply)->text;
  }
  // The record holds what the agent replied, which for best_of is its verdict and not the chosen
  // output. A reply that cannot be parsed has already returned above and leaves no record.
  pass.record(result_of(step.name + ":" + call.kind, *agent, **reply, ms));
  return aggregated;
}

// A collect step: the outputs so far become one, by text or by asking an agent.
NextStep run_collect(WorkflowPass& pass, std::size_t i) {
  using A = AggregationStrategy;
  const WorkflowStep& step = pass.steps[i];
  // Without a strategy the outputs are joined with a ruled separator between them.
  const A strategy = step.collect_aggregation.value_or(A{A::Concatenate{"\n\n---\n\n"}});
  std::string aggregated;
  const bool by_agent = std::holds_alternative<A::BestOf>(strategy.value) ||
                        std::holds_alternative<A::Summarize>(strategy.value) ||
                        std::holds_alternative<A::Custom>(strategy.value);
  if (!by_agent) {
    auto applied = apply_aggregation(strategy, pass.collected);
    if (!applied) return std::unexpected(applied.error());
    aggregated = *applied;
  } else if (pass.collected.size() <= 1) {
    aggregated = pass.collected.empty() ? std::string() : pass.collected.front();
  } else {
    auto asked = aggregate_by_agent(pass, strategy, i);
    if (!asked) return std::unexpected(asked.error());
    aggregated = std::move(*asked);
  }
  pass.current = aggregated;
  // The aggregate replaces what it was made from. After {a, b, c} becomes {x} and a later step
  // adds d, the next collect sees {x, d}, not the old parts again.
  pass.collected = {aggregated};
  if (step.output_var) pass.variables[*step.output_var] = aggregated;
  return i + 1;
}

// A loop step: the same agent again on its own output until the text holds `until` or the
// iterations run out.
NextStep run_loop(WorkflowPass& pass, std::size_t i) {
  const WorkflowStep& step = pass.steps[i];
  const auto& loop = std::get<types::StepMode::Loop>(step.mode.value);
  auto agent = pass.resolver(step.agent);
  if (!agent) return std::unexpected(agent_not_found(step.name));
  // With max_iterations of 0 no message is sent, and the current text goes on unchanged to the
  // lines after the loop.
  for (std::uint32_t k = 0; k < loop.max_iterations; ++k) {
    // Expanded anew each time, because the current text is the previous iteration's reply.
    // Variables stay fixed during the loop.
    const std::string message =
        expand_variables(step.prompt_template, pass.current, pass.variables);
    const auto started = Clock::now();
    auto reply = pass.execute(step, agent->first, message, i);
    const auto ms = elapsed_ms(started);
    if (!reply) return std::unexpected(reply.error());
    // An iteration skipped by the error mode ends the loop without failing the run; the text from
    // the iteration before it stands.
    if (!*reply) break;
    // Each iteration gets its own record, so a step "draft" that runs twice leaves "draft (iter
    // 1)" and "draft (iter 2)".
    pass.record(
        result_of(step.name + " (iter " + std::to_string(k + 1) + ")", *agent, **reply, ms));
    pass.current = (*reply)->text;
    // Tested on the reply only, so text that already holds the phrase on entry does not prevent
    // the first iteration.
    if (contains_folded(pass.current, loop.until)) {
      logger().info("Loop terminated (until condition met)",
                    {{"step", i + 1}, {"name", step.name}, {"iterations", k + 1}});
      break;
    }
    if (k + 1 == loop.max_iterations) {
      logger().info("Loop terminated (max iterations reached)",
                    {{"step", i + 1}, {"name", step.name}});
    }
  }
  // Only the final text becomes the variable and a collected entry; the intermediate replies
  // remain in the run's records alone.
  if (step.output_var) pass.variables[*step.output_var] = pass.current;
  pass.collected.push_back(pass.current);
  return i + 1;
}

// Picks the handler by mode and returns the index to run next. That is i + 1 except after fan-out,
// which covers several steps at once.
NextStep run_step(WorkflowPass& pass, std::size_t i) {
  using M = types::StepMode;
  const auto& mode = pass.steps[i].mode.value;
  if (std::holds_alternative<M::Sequential>(mode) || std::holds_alternative<M::Adaptive>(mode) ||
      std::holds_alternative<M::Conditional>(mode)) {
    return run_single_step(pass, i);
  }
  if (std::holds_alternative<M::FanOut>(mode)) return run_fan_out(pass, i);
  if (std::holds_alternative<M::Collect>(mode)) return run_collect(pass, i);
  // Loop is the remaining mode; run_loop reads it with std::get, which throws for any other. A new
  // mode needs its own branch above.
  return run_loop(pass, i);
}

}  // namespace

// Executes a stored run to its end and returns the final text. Failures are both written to the
// run and returned, except for an unknown run id, which has no record to write to.
std::expected<std::string, WorkflowError> WorkflowEngine::run_workflow(const base::Uuid& run_id,
                                                                       const StepResolver& resolver,
                                                                       const StepSender& sender,
                                                                       std::stop_token stop) {
  Workflow workflow;
  std::string input;
  {
    std::unique_lock lock(runs_mutex_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) {
      return std::unexpected(
          WorkflowError::of(WorkflowErrorKind::NotFound, "Workflow run not found"));
    }
    it->second.state = WorkflowRunState::Running;
    // Taken while runs_mutex_ is held. Code that needs both must keep this order, runs first,
    // since the opposite order could deadlock.
    std::shared_lock definitions(definitions_mutex_);
    auto def = definitions_.find(it->second.workflow_id);
    if (def == definitions_.end()) {
      // finish locks runs_mutex_ itself, so it has to be released first.
      lock.unlock();
      definitions.unlock();
      finish(run_id, false, "Workflow definition not found");
      return std::unexpected(
          WorkflowError::of(WorkflowErrorKind::NotFound, "Workflow definition not found"));
    }
    // Steps run from this copy with no lock held, so slow agents do not block other callers, and
    // updating or removing the workflow does not disturb this run.
    workflow = def->second;
    input = it->second.input;
  }
  logger().info("Starting workflow execution", {{"run_id", base::to_string(run_id)},
                                                {"workflow", workflow.name},
                                                {"steps", workflow.steps.size()}});
  // The input is given twice: once as the unchanging original and once as the current text for the
  // first step. The two callbacks let the step functions record and execute without access to the
  // engine itself.
  WorkflowPass pass{workflow.steps,
                    resolver,
                    sender,
                    stop,
                    detach_,
                    [this, &run_id](StepResult result) { record(run_id, std::move(result)); },
                    [this, &sender, stop](const WorkflowStep& step, const base::Uuid& agent,
                                          const std::string& message, std::size_t index) {
                      return execute_step_with_error_mode(step, agent, message, sender, index,
                                                          stop);
                    },
                    input,
                    input,
                    {},
                    {}};
  std::size_t i = 0;
  // A workflow without steps skips the loop and completes with its input as the output.
  while (i < workflow.steps.size()) {
    logger().debug("Executing workflow step", {{"step", i + 1}, {"name", workflow.steps[i].name}});
    auto next = run_step(pass, i);
    // Every error that ends the run leaves its record failed with the same text.
    if (!next) {
      finish(run_id, false, next.error().text());
      return std::unexpected(std::move(next.error()));
    }
    // The handler decides where to go on, so a fan-out group is not entered again at its second
    // member.
    i = *next;
  }
  finish(run_id, true, pass.current);
  logger().info("Workflow completed successfully", {{"run_id", base::to_string(run_id)}});
  return pass.current;
}

}  // namespace velmiros::kernel
