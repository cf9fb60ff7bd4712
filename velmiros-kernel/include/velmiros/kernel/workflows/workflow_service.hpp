// The workflow service (`WorkflowService`): the engine with its definitions and runs, whole runs
// by id under their time limit with the run-finished event, and the definition files of the
// workflows folder. The rest of the kernel is reached only through `WorkflowHost`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/kernel/time_limit.hpp"
#include "velmiros/kernel/workflows/workflow_engine.hpp"
#include "velmiros/types/events/event_payload.hpp"

namespace velmiros::kernel {

// How many finished runs the engine keeps, and for how long (from the runtime limits in force).
struct WorkflowRetention {
  std::size_t max_retained = 0;
  std::optional<std::uint64_t> ttl_secs;
};

// What a workflow run needs of the rest of the kernel. A function left empty is a fault of the
// wiring: the kernel fills every one.
struct WorkflowHost {
  // The configuration's `workflows_dir`, else `workflows` in the home directory.
  std::filesystem::path folder;
  // Runs a task on a thread its owner joins before the kernel goes.
  TaskRunner run_detached;
  std::function<WorkflowRetention()> retention;
  // A step's agent by id or by name from the registry; none once the kernel stops.
  StepResolver resolve_step_agent;
  // A step message as a turn of its agent, under the orchestration context of the run's step.
  std::function<std::expected<StepReply, WorkflowError>(
      const base::Uuid& workflow, const base::Uuid& run, const base::Uuid& agent,
      const std::string& message, const WorkflowStep& step, std::size_t index,
      std::stop_token stop)>
      send_step_message;
  // Publishes a system event (from no agent, to every agent) on the bus; no trigger is
  // evaluated on it.
  std::function<void(types::EventPayload)> publish_event;
};

class WorkflowService {
 public:
  explicit WorkflowService(WorkflowHost host);
  WorkflowService(const WorkflowService&) = delete;
  WorkflowService& operator=(const WorkflowService&) = delete;

  // The registered definitions and the runs.
  WorkflowEngine& engine() { return *engine_; }
  const WorkflowEngine& engine() const { return *engine_; }

  // The id of a registered workflow of that exact name, when one exists.
  std::optional<base::Uuid> id_named(std::string_view name) const;
  // Runs a registered workflow on the input under a one-hour limit (a run stopped by it ends
  // failed) and announces its end: the run's id and its output, or the error's display text.
  // A run abandoned through `stop` ends failed and is not announced.
  // A workflow the engine no longer holds creates no run: an internal error whose message is
  // kNoWorkflowForRun.
  static constexpr std::string_view kNoWorkflowForRun = "Workflow not found";
  std::expected<std::pair<std::string, std::string>, KernelError> run_workflow_by_id(
      const base::Uuid& workflow, const std::string& input, std::stop_token stop);
  // Runs a registered workflow on the input as a chat command asks for it: on the calling
  // thread, with no time limit of its own and no announcement of its end. The run's output, or
  // its own error text; a workflow the engine no longer holds creates no run (nullopt).
  std::optional<std::expected<std::string, std::string>> run_workflow_unannounced(
      const base::Uuid& workflow, const std::string& input);

  const std::filesystem::path& folder() const { return host_.folder; }
  // Reads every `*.json` definition of the workflows folder into the engine; one that does not
  // read is logged and left out. The number registered.
  std::size_t load_workflows_dir();
  // The definition's file `<id>.json` in the workflows folder, written whole through a
  // temporary file and a rename; removed with its workflow. The error text, on failure.
  std::expected<void, WorkflowError> persist_file(const Workflow& workflow) const;
  std::expected<void, WorkflowError> remove_file(const base::Uuid& id) const;

 private:
  // A new run of the workflow with the retention in force; none when the engine lacks it.
  std::optional<base::Uuid> create_run(const base::Uuid& workflow, const std::string& input);
  // The host's step sender bound to one run of one workflow.
  StepSender step_sender(const base::Uuid& workflow, const base::Uuid& run) const;
  // The run-finished event of a run still held: its summary trimmed and cut to 260 bytes.
  void publish_workflow_run_finished(const base::Uuid& run_id, bool ok,
                                     std::string_view summary) const;

  WorkflowHost host_;
  // Shared with the runs on detached tasks, which may outlast a run's time limit.
  std::shared_ptr<WorkflowEngine> engine_;
};

}  // namespace velmiros::kernel
