// The workflow runner: the step loop, the modes, the error modes and run retention.
#include "velmiros/kernel/workflows/workflow_engine.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "velmiros/base/log.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger kLog{"velmiros_kernel::workflow"};

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

bool contains_folded(std::string_view text, std::string_view needle) {
  return text::unicode_lower(text).find(text::unicode_lower(needle)) != std::string::npos;
}

using Attempt = std::expected<StepReply, std::string>;

std::chrono::milliseconds step_limit(const WorkflowStep& step) {
  // Beyond about 292 years the milliseconds overflow; no step waits that long.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(step.timeout_secs, 1ull << 40) * 1000));
}

}  // namespace

WorkflowEngine::WorkflowEngine(TaskRunner detach) : detach_(std::move(detach)) {}

base::Uuid WorkflowEngine::register_workflow(Workflow workflow) {
  const base::Uuid id = workflow.id;
  std::unique_lock lock(definitions_mutex_);
  definitions_.insert_or_assign(id, std::move(workflow));
  kLog.info("Workflow registered", {{"workflow_id", base::to_string(id)}});
  return id;
}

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

bool WorkflowEngine::remove_workflow(const base::Uuid& id) {
  std::unique_lock lock(definitions_mutex_);
  return definitions_.erase(id) > 0;
}

std::optional<Workflow> WorkflowEngine::update_workflow(const base::Uuid& id, std::string name,
                                                        std::string description,
                                                        std::vector<WorkflowStep> steps) {
  std::unique_lock lock(definitions_mutex_);
  auto it = definitions_.find(id);
  if (it == definitions_.end()) return std::nullopt;
  it->second.name = std::move(name);
  it->second.description = std::move(description);
  it->second.steps = std::move(steps);
  kLog.info("Workflow updated", {{"workflow_id", base::to_string(id)}});
  return it->second;
}

std::optional<base::Uuid> WorkflowEngine::create_run(const base::Uuid& workflow, std::string input,
                                                     std::size_t max_retained,
                                                     std::optional<std::uint64_t> ttl_secs) {
  auto definition = get_workflow(workflow);
  if (!definition) return std::nullopt;
  WorkflowRun run;
  run.id = base::new_uuid_v4();
  run.workflow_id = workflow;
  run.workflow_name = definition->name;
  run.input = std::move(input);
  run.started_at = std::chrono::system_clock::now();
  const base::Uuid id = run.id;
  std::unique_lock lock(runs_mutex_);
  const auto finished = [](const WorkflowRun& r) {
    return r.state == WorkflowRunState::Completed || r.state == WorkflowRunState::Failed;
  };
  if (ttl_secs) {
    const auto now = std::chrono::system_clock::now();
    std::erase_if(runs_, [&](const auto& entry) {
      const auto& r = entry.second;
      if (!finished(r)) return false;
      const auto age = now - r.completed_at.value_or(r.started_at);
      if (age <= std::chrono::seconds(static_cast<std::int64_t>(*ttl_secs))) return false;
      kLog.debug("TTL eviction workflow run",
                 {{"run_id", base::to_string(r.id)}, {"ttl_secs", *ttl_secs}});
      return true;
    });
  }
  if (runs_.size() >= max_retained) {
    std::vector<std::pair<base::TimePoint, base::Uuid>> done;
    for (const auto& [rid, r] : runs_) {
      if (finished(r)) done.emplace_back(r.started_at, rid);
    }
    std::stable_sort(done.begin(), done.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t excess = runs_.size() + 1 - std::min(runs_.size() + 1, max_retained);
    for (std::size_t i = 0; i < done.size() && excess > 0; ++i, --excess) {
      runs_.erase(done[i].second);
      kLog.debug("Evicted old workflow run", {{"run_id", base::to_string(done[i].second)}});
    }
  }
  runs_.emplace(id, std::move(run));
  return id;
}

std::optional<WorkflowRun> WorkflowEngine::get_run(const base::Uuid& id) const {
  std::shared_lock lock(runs_mutex_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

std::vector<WorkflowRun> WorkflowEngine::list_runs() const {
  std::shared_lock lock(runs_mutex_);
  std::vector<WorkflowRun> out;
  for (const auto& [id, r] : runs_) out.push_back(r);
  return out;
}

void WorkflowEngine::record(const base::Uuid& run, StepResult result) {
  std::unique_lock lock(runs_mutex_);
  if (auto it = runs_.find(run); it != runs_.end()) {
    it->second.step_results.push_back(std::move(result));
  }
}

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
  r.completed_at = std::chrono::system_clock::now();
}

void WorkflowEngine::fail_run(const base::Uuid& run, const std::string& error) {
  {
    std::shared_lock lock(runs_mutex_);
    auto it = runs_.find(run);
    if (it == runs_.end() || it->second.state == WorkflowRunState::Completed ||
        it->second.state == WorkflowRunState::Failed) {
      return;
    }
  }
  finish(run, false, error);
}

std::expected<std::optional<StepReply>, std::string> WorkflowEngine::execute_step_with_error_mode(
    const WorkflowStep& step, const base::Uuid& agent, const std::string& message,
    const StepSender& sender, std::size_t index, std::stop_token stop) {
  const auto attempt = [&]() -> std::optional<Attempt> {
    return run_within<Attempt>(detach_, step_limit(step), stop,
                               [sender, agent, message, step, index](std::stop_token cancel) {
                                 return sender(agent, message, step, index, std::move(cancel));
                               });
  };
  const std::string secs = std::to_string(step.timeout_secs);
  if (std::holds_alternative<ErrorMode::Fail>(step.error_mode.value)) {
    auto result = attempt();
    if (!result) return std::unexpected("Step '" + step.name + "' timed out after " + secs + "s");
    if (!*result) return std::unexpected("Step '" + step.name + "' failed: " + result->error());
    return std::optional<StepReply>(**result);
  }
  if (std::holds_alternative<ErrorMode::Skip>(step.error_mode.value)) {
    auto result = attempt();
    if (!result) {
      kLog.warn("Step '" + step.name + "' timed out (skipping) after " + secs + "s");
      return std::optional<StepReply>();
    }
    if (!*result) {
      kLog.warn("Step '" + step.name + "' failed (skipping): " + result->error());
      return std::optional<StepReply>();
    }
    return std::optional<StepReply>(**result);
  }
  const std::uint32_t max_retries = std::get<ErrorMode::Retry>(step.error_mode.value).max_retries;
  std::string last_error;
  for (std::uint32_t n = 0; n <= max_retries; ++n) {
    auto result = attempt();
    if (result && *result) return std::optional<StepReply>(**result);
    if (!result) {
      last_error = "timed out after " + secs + "s";
      if (n < max_retries) {
        kLog.warn("Step '" + step.name + "' attempt " + std::to_string(n + 1) +
                  " timed out, retrying");
      }
    } else {
      last_error = result->error();
      if (n < max_retries) {
        kLog.warn("Step '" + step.name + "' attempt " + std::to_string(n + 1) +
                  " failed: " + last_error + ", retrying");
      }
    }
    if (stop.stop_requested()) break;
  }
  return std::unexpected("Step '" + step.name + "' failed after " + std::to_string(max_retries) +
                         " retries: " + last_error);
}

std::expected<std::string, std::string> WorkflowEngine::run_workflow(const base::Uuid& run_id,
                                                                     const StepResolver& resolver,
                                                                     const StepSender& sender,
                                                                     std::stop_token stop) {
  Workflow workflow;
  std::string input;
  {
    std::unique_lock lock(runs_mutex_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return std::unexpected(std::string("Workflow run not found"));
    it->second.state = WorkflowRunState::Running;
    std::shared_lock definitions(definitions_mutex_);
    auto def = definitions_.find(it->second.workflow_id);
    if (def == definitions_.end()) {
      lock.unlock();
      definitions.unlock();
      finish(run_id, false, "Workflow definition not found");
      return std::unexpected(std::string("Workflow definition not found"));
    }
    workflow = def->second;
    input = it->second.input;
  }
  kLog.info("Starting workflow execution", {{"run_id", base::to_string(run_id)},
                                            {"workflow", workflow.name},
                                            {"steps", workflow.steps.size()}});
  // Every error that ends the run leaves its record failed with the same text.
  const auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    finish(run_id, false, text);
    return std::unexpected(std::move(text));
  };
  const std::string initial_input = input;
  std::string current = input;
  std::vector<std::string> collected;
  std::map<std::string, std::string> variables;
  const auto result_of = [](std::string name, const std::pair<base::Uuid, std::string>& agent,
                            const StepReply& reply, std::uint64_t ms) {
    return StepResult{std::move(name),
                      base::to_string(agent.first),
                      agent.second,
                      reply.text,
                      reply.input_tokens,
                      reply.output_tokens,
                      ms};
  };
  std::size_t i = 0;
  const auto& steps = workflow.steps;
  while (i < steps.size()) {
    const WorkflowStep& step = steps[i];
    kLog.debug("Executing workflow step", {{"step", i + 1}, {"name", step.name}});
    using M = types::StepMode;
    const auto& mode = step.mode.value;
    if (std::holds_alternative<M::Sequential>(mode) || std::holds_alternative<M::Adaptive>(mode) ||
        std::holds_alternative<M::Conditional>(mode)) {
      const auto* conditional = std::get_if<M::Conditional>(&mode);
      if (conditional && !contains_folded(current, conditional->condition)) {
        kLog.info("Conditional step skipped (condition not met)",
                  {{"step", i + 1}, {"name", step.name}, {"condition", conditional->condition}});
        ++i;
        continue;
      }
      auto agent = resolver(step.agent);
      if (!agent) return fail("Agent not found for step '" + step.name + "'");
      const std::string message = expand_variables(step.prompt_template, current, variables);
      const auto started = Clock::now();
      auto reply = execute_step_with_error_mode(step, agent->first, message, sender, i, stop);
      const auto ms = elapsed_ms(started);
      if (!reply) return fail(reply.error());
      if (!*reply) {
        if (!conditional) kLog.info("Step skipped", {{"step", i + 1}, {"name", step.name}});
        ++i;
        continue;
      }
      record(run_id, result_of(step.name, *agent, **reply, ms));
      if (step.output_var) variables[*step.output_var] = (*reply)->text;
      collected.push_back((*reply)->text);
      current = (*reply)->text;
      if (!conditional) {
        kLog.info("Step completed", {{"step", i + 1}, {"name", step.name}, {"duration_ms", ms}});
      }
      ++i;
      continue;
    }
    if (std::holds_alternative<M::FanOut>(mode)) {
      std::size_t end = i;
      while (end < steps.size() && std::holds_alternative<M::FanOut>(steps[end].mode.value)) ++end;
      struct Member {
        std::pair<base::Uuid, std::string> agent;
        std::string message;
      };
      std::vector<Member> members;
      for (std::size_t m = i; m < end; ++m) {
        auto agent = resolver(steps[m].agent);
        if (!agent) return fail("Agent not found for step '" + steps[m].name + "'");
        members.push_back({*agent, expand_variables(steps[m].prompt_template, current, variables)});
      }
      const auto started = Clock::now();
      // All members at once; each has its own limit and none cancels another.
      std::vector<std::optional<Attempt>> results(members.size());
      {
        std::vector<std::jthread> waits;
        for (std::size_t m = 0; m < members.size(); ++m) {
          waits.emplace_back([&, m] {
            const WorkflowStep member = steps[i + m];
            const auto agent = members[m].agent.first;
            const auto message = members[m].message;
            results[m] = run_within<Attempt>(
                detach_, step_limit(member), stop,
                [sender, agent, message, member, index = i + m](std::stop_token cancel) {
                  return sender(agent, message, member, index, std::move(cancel));
                });
          });
        }
      }
      const auto ms = elapsed_ms(started);
      for (std::size_t m = 0; m < members.size(); ++m) {
        const WorkflowStep& member = steps[i + m];
        if (!results[m] || !*results[m]) {
          const std::string message =
              !results[m] ? "FanOut step '" + member.name + "' timed out after " +
                                std::to_string(member.timeout_secs) + "s"
                          : "FanOut step '" + member.name + "' failed: " + results[m]->error();
          kLog.warn("", {{"error_msg", message}});
          return fail(message);
        }
        const StepReply& reply = **results[m];
        record(run_id, result_of(member.name, members[m].agent, reply, ms));
        if (member.output_var) variables[*member.output_var] = reply.text;
        collected.push_back(reply.text);
        current = reply.text;
      }
      kLog.info("FanOut steps completed", {{"count", members.size()}, {"duration_ms", ms}});
      i = end;
      continue;
    }
    if (std::holds_alternative<M::Collect>(mode)) {
      using A = AggregationStrategy;
      const A strategy = step.collect_aggregation.value_or(A{A::Concatenate{"\n\n---\n\n"}});
      std::string aggregated;
      const bool by_agent = std::holds_alternative<A::BestOf>(strategy.value) ||
                            std::holds_alternative<A::Summarize>(strategy.value) ||
                            std::holds_alternative<A::Custom>(strategy.value);
      if (!by_agent) {
        auto applied = apply_aggregation(strategy, collected);
        if (!applied) return fail(applied.error());
        aggregated = *applied;
      } else if (collected.size() <= 1) {
        aggregated = collected.empty() ? std::string() : collected.front();
      } else {
        std::string prompt, agent_name, kind, not_found, skipped;
        if (const auto* b = std::get_if<A::BestOf>(&strategy.value)) {
          prompt = build_best_of_prompt(b->criteria, collected);
          agent_name = b->evaluator_agent;
          kind = "best_of";
          not_found = "Evaluator agent '" + agent_name + "' not found for collect BestOf";
          skipped = "Collect BestOf step '" + step.name + "' was skipped";
        } else if (const auto* s = std::get_if<A::Summarize>(&strategy.value)) {
          prompt = build_summarize_prompt(s->max_length, collected);
          agent_name = s->summarizer_agent;
          kind = "summarize";
          not_found = "Summarizer agent '" + agent_name + "' not found for collect";
          skipped = "Collect Summarize step '" + step.name + "' was skipped";
        } else {
          const auto& c = std::get<A::Custom>(strategy.value);
          prompt = build_custom_aggregation_prompt(c.aggregation_prompt, collected, initial_input,
                                                   variables);
          agent_name = c.aggregator_agent;
          kind = "custom";
          not_found = "Aggregator agent '" + agent_name + "' not found for collect";
          skipped = "Collect Custom step '" + step.name + "' was skipped";
        }
        auto agent = resolver(StepAgent{StepAgent::ByName{agent_name}});
        if (!agent) return fail(not_found);
        WorkflowStep aggregate{step.name + "\u2192aggregate",
                               StepAgent{StepAgent::ByName{agent_name}},
                               prompt,
                               types::StepMode{types::StepMode::Sequential{}},
                               step.timeout_secs,
                               step.error_mode,
                               std::nullopt,
                               std::nullopt};
        const auto started = Clock::now();
        auto reply = execute_step_with_error_mode(aggregate, agent->first, prompt, sender, i, stop);
        const auto ms = elapsed_ms(started);
        if (!reply) return fail(reply.error());
        if (!*reply) return fail(skipped);
        if (kind == "best_of") {
          auto choice = parse_best_of_choice((*reply)->text, collected.size());
          if (!choice) return fail(choice.error());
          aggregated = collected[*choice];
        } else {
          aggregated = (*reply)->text;
        }
        record(run_id, result_of(step.name + ":" + kind, *agent, **reply, ms));
      }
      current = aggregated;
      collected = {aggregated};
      if (step.output_var) variables[*step.output_var] = aggregated;
      ++i;
      continue;
    }
    // Loop.
    const auto& loop = std::get<M::Loop>(mode);
    auto agent = resolver(step.agent);
    if (!agent) return fail("Agent not found for step '" + step.name + "'");
    for (std::uint32_t k = 0; k < loop.max_iterations; ++k) {
      const std::string message = expand_variables(step.prompt_template, current, variables);
      const auto started = Clock::now();
      auto reply = execute_step_with_error_mode(step, agent->first, message, sender, i, stop);
      const auto ms = elapsed_ms(started);
      if (!reply) return fail(reply.error());
      if (!*reply) break;
      record(run_id,
             result_of(step.name + " (iter " + std::to_string(k + 1) + ")", *agent, **reply, ms));
      current = (*reply)->text;
      if (contains_folded(current, loop.until)) {
        kLog.info("Loop terminated (until condition met)",
                  {{"step", i + 1}, {"name", step.name}, {"iterations", k + 1}});
        break;
      }
      if (k + 1 == loop.max_iterations) {
        kLog.info("Loop terminated (max iterations reached)",
                  {{"step", i + 1}, {"name", step.name}});
      }
    }
    if (step.output_var) variables[*step.output_var] = current;
    collected.push_back(current);
    ++i;
  }
  finish(run_id, true, current);
  kLog.info("Workflow completed successfully", {{"run_id", base::to_string(run_id)}});
  return current;
}

}  // namespace velmiros::kernel
