// The workflow engine (`WorkflowEngine`): registered definitions, the runs with their records,
// and the runner that walks a run's steps against agents through a resolver and a sender.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/kernel/time_limit.hpp"
#include "velmiros/kernel/workflows/workflow.hpp"

namespace velmiros::kernel {

struct StepReply {
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// The answering agent of a step: its id and name, or none.
using StepResolver =
    std::function<std::optional<std::pair<base::Uuid, std::string>>(const StepAgent&)>;
// Delivers one step message; `index` is the step's position, `stop` abandons the delivery.
using StepSender = std::function<std::expected<StepReply, WorkflowError>(
    const base::Uuid& agent, const std::string& message, const WorkflowStep& step,
    std::size_t index, std::stop_token stop)>;

class WorkflowEngine {
 public:
  explicit WorkflowEngine(TaskRunner detach);

  base::Uuid register_workflow(Workflow workflow);
  std::optional<Workflow> get_workflow(const base::Uuid& id) const;
  std::vector<Workflow> list_workflows() const;
  bool remove_workflow(const base::Uuid& id);
  // Replaces name, description and steps, keeping the id and creation time; the new record, or
  // none when no workflow has that id.
  std::optional<Workflow> update_workflow(const base::Uuid& id, std::string name,
                                          std::string description, std::vector<WorkflowStep> steps);

  // A pending run of the workflow; none when no such workflow is registered. Finished runs
  // older than `ttl_secs` go first, then the oldest finished ones beyond `max_retained`.
  std::optional<base::Uuid> create_run(const base::Uuid& workflow, std::string input,
                                       std::size_t max_retained,
                                       std::optional<std::uint64_t> ttl_secs);
  std::optional<WorkflowRun> get_run(const base::Uuid& id) const;
  std::vector<WorkflowRun> list_runs() const;

  // Runs the steps in order; the final output, or the error text. Every error that ends a
  // started run leaves it failed with that text.
  std::expected<std::string, WorkflowError> run_workflow(const base::Uuid& run,
                                                         const StepResolver& resolver,
                                                         const StepSender& sender,
                                                         std::stop_token stop = {});
  // Marks a run that has not finished as failed (a caller's time limit ran out).
  void fail_run(const base::Uuid& run, const std::string& error);

  // One step message under the step's time limit and error mode: the reply, none (skipped),
  // or the error text.
  std::expected<std::optional<StepReply>, WorkflowError> execute_step_with_error_mode(
      const WorkflowStep& step, const base::Uuid& agent, const std::string& message,
      const StepSender& sender, std::size_t index, std::stop_token stop);

 private:
  void record(const base::Uuid& run, StepResult result);
  void finish(const base::Uuid& run, bool ok, const std::string& text);

  TaskRunner detach_;
  mutable std::shared_mutex definitions_mutex_;
  std::map<base::Uuid, Workflow> definitions_;
  mutable std::shared_mutex runs_mutex_;
  std::map<base::Uuid, WorkflowRun> runs_;
};

}  // namespace velmiros::kernel
