// The kernel's workflow operations: the step agents from the registry, step messages as agent
// turns with the workflow's orchestration context, runs by id under their time limit with the
// run-finished event, and the definition files of the workflows folder.
#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/workflows/workflow_engine.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger kLog{"velmiros_kernel::workflow"};

constexpr auto kRunLimit = std::chrono::seconds(3600);

// A step's agent by id or by name from the registry, while the kernel lives.
StepResolver step_resolver(std::weak_ptr<Kernel> weak) {
  return [weak](const StepAgent& agent) -> std::optional<std::pair<base::Uuid, std::string>> {
    auto k = weak.lock();
    if (!k) return std::nullopt;
    std::optional<AgentEntry> entry;
    if (const auto* by_id = std::get_if<StepAgent::ById>(&agent.value)) {
      if (auto id = base::parse_uuid_any_form(by_id->id)) {
        entry = k->agents().registry().agent_entry_snapshot(*id);
      }
    } else {
      entry = k->agents().registry().find_agent_entry_by_name(
          std::get<StepAgent::ByName>(agent.value).name);
    }
    if (!entry) return std::nullopt;
    return std::make_pair(entry->id, entry->name);
  };
}

// A step message as a turn of its agent, under the workflow's orchestration context (and an
// adaptive step's own limits).
StepSender step_sender(std::weak_ptr<Kernel> weak, const base::Uuid& workflow,
                       const base::Uuid& run_id) {
  return [weak, workflow, run_id](const base::Uuid& agent, const std::string& message,
                                  const WorkflowStep& step, std::size_t index,
                                  std::stop_token cancel) -> std::expected<StepReply, std::string> {
    auto k = weak.lock();
    if (!k) return std::unexpected(KernelError::of(KernelErrorKind::ShuttingDown).text());
    MessageRequest request;
    request.message = message;
    request.orchestration =
        k->agents().workflow_step_orchestration_context(agent, workflow, run_id, index, step.name);
    if (const auto* adaptive = std::get_if<types::StepMode::Adaptive>(&step.mode.value)) {
      request.adaptive_step = *adaptive;
    }
    request.stop = std::move(cancel);
    auto report = k->dispatch_agent_message(agent, std::move(request));
    if (!report) return std::unexpected(report.error().text());
    return StepReply{report->result.response, report->result.total_usage.input_tokens,
                     report->result.total_usage.output_tokens};
  };
}

}  // namespace

std::optional<base::Uuid> Kernel::workflow_id_named(std::string_view name) const {
  for (const auto& workflow : workflows_->list_workflows()) {
    if (workflow.name == name) return workflow.id;
  }
  return std::nullopt;
}

std::expected<std::pair<std::string, std::string>, std::string> Kernel::run_workflow_by_id(
    const base::Uuid& workflow, const std::string& input, std::stop_token stop) {
  const auto limits = agents_->runtime_limits();
  auto run = workflows_->create_run(workflow, input,
                                    static_cast<std::size_t>(limits.workflow_max_retained_runs),
                                    limits.workflow_run_ttl_secs);
  if (!run) return std::unexpected(KernelError::internal("Workflow not found").text());
  const std::string name =
      workflows_->get_run(*run) ? workflows_->get_run(*run)->workflow_name : "";

  std::weak_ptr<Kernel> weak = weak_from_this();
  const StepResolver resolver = step_resolver(weak);
  const base::Uuid run_id = *run;
  const StepSender sender = step_sender(weak, workflow, run_id);

  using Outcome = std::expected<std::string, std::string>;
  const TaskRunner detach = [this](std::function<void()> task) {
    agents_->run_detached(std::move(task));
  };
  std::shared_ptr<WorkflowEngine> engine = workflows_;
  auto outcome = run_within<Outcome>(
      detach, kRunLimit, stop, [engine, run_id, resolver, sender](std::stop_token cancel) {
        return engine->run_workflow(run_id, resolver, sender, std::move(cancel));
      });
  types::SystemEvent::WorkflowRunFinished finished{base::to_string(workflow), name,
                                                   base::to_string(run_id), false, ""};
  std::expected<std::pair<std::string, std::string>, std::string> result;
  if (!outcome) {
    // A run stopped by its time limit (or the caller) ends failed like any other.
    finished.summary = stop.stop_requested() ? "Workflow stopped before it finished"
                                             : "Workflow timed out after 3600s";
    workflows_->fail_run(run_id, finished.summary);
    result = std::unexpected(KernelError::internal(finished.summary).text());
  } else if (!*outcome) {
    finished.summary = "Workflow failed: " + outcome->error();
    result = std::unexpected(KernelError::internal(finished.summary).text());
  } else {
    finished.ok = true;
    finished.summary = **outcome;
    result = std::make_pair(base::to_string(run_id), **outcome);
  }
  agents_->publish_and_fire_triggers(
      KernelEvent{base::new_uuid_v4(), std::nullopt, types::SystemEvent{std::move(finished)}});
  return result;
}

std::filesystem::path Kernel::workflows_folder() const {
  return config().workflows_dir ? *config().workflows_dir : config().home_dir / "workflows";
}

std::expected<void, std::string> Kernel::persist_workflow_file(const Workflow& workflow) const {
  const auto folder = workflows_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create workflows dir: " + ec.message());
  const std::string text = workflow_to_json(workflow).dump(
      2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto written =
          base::write_file_atomic(folder / (base::to_string(workflow.id) + ".json"), text);
      !written) {
    return std::unexpected("Failed to persist workflow " + base::to_string(workflow.id) + ": " +
                           written.error().text());
  }
  return {};
}

std::expected<void, std::string> Kernel::remove_workflow_file(const base::Uuid& id) const {
  std::error_code ec;
  std::filesystem::remove(workflows_folder() / (base::to_string(id) + ".json"), ec);
  if (ec) return std::unexpected("Failed to remove workflow file: " + ec.message());
  return {};
}

std::size_t Kernel::load_workflow_files() {
  static const base::Logger kKernelLog{"velmiros_kernel::kernel"};
  const auto folder = workflows_folder();
  std::error_code ec;
  // Nothing at the path is no error and is not logged.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return 0;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) {
    kKernelLog.warn("Failed to read workflows directory",
                    {{"path", folder.string()}, {"error", ec.message()}});
    return 0;
  }
  std::size_t count = 0;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    // A name that is only ".json" has no extension, and "JSON" in capitals is another one.
    if (path.extension() != ".json") continue;
    std::string text;
    std::string read_error;
    if (std::error_code kind; it->is_directory(kind)) {
      read_error = "Is a directory (os error 21)";
    } else if (std::ifstream in(path, std::ios::binary); !in) {
      read_error = std::error_code(errno, std::generic_category()).message();
    } else {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) {
        read_error = std::error_code(errno, std::generic_category()).message();
      } else if (!text::is_valid_utf8(text)) {
        read_error = "stream did not contain valid UTF-8";
      }
    }
    if (!read_error.empty()) {
      kKernelLog.warn("Failed to read workflow file",
                      {{"path", path.string()}, {"error", read_error}});
      continue;
    }
    std::expected<Workflow, std::string> workflow =
        std::unexpected(std::string("expected value at line 1 column 1"));
    // A byte-order mark is no part of a JSON text.
    if (!text.starts_with("\xEF\xBB\xBF")) {
      try {
        workflow = read_workflow(base::parse_json_or_throw(text));
      } catch (const nlohmann::json::parse_error& error) {
        workflow = std::unexpected(std::string(error.what()));
      }
    }
    if (!workflow) {
      kKernelLog.warn("Invalid workflow JSON, skipping",
                      {{"path", path.string()}, {"error", workflow.error()}});
      continue;
    }
    const std::string name = workflow->name;
    const base::Uuid id = workflows_->register_workflow(std::move(*workflow));
    kKernelLog.info("Auto-loaded workflow",
                    {{"path", path.string()}, {"id", base::to_string(id)}, {"name", name}});
    ++count;
  }
  if (count > 0) {
    kKernelLog.info("Auto-loaded " + std::to_string(count) + " workflow(s) from " +
                    folder.string());
  }
  return count;
}

}  // namespace velmiros::kernel
