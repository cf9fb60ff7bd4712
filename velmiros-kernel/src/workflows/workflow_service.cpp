// The workflow service: whole runs by id under their time limit with the run-finished event, and
// the definition files of the workflows folder.
#include "velmiros/kernel/workflows/workflow_service.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

WorkflowError io_error(std::string message) {
  return WorkflowError::of(WorkflowErrorKind::Io, std::move(message));
}

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

constexpr auto kRunLimit = std::chrono::seconds(3600);
constexpr std::size_t kSummaryBytes = 260;

// The event announces the run; it does not carry a long output whole.
std::string finished_summary(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  return std::string(trimmed.substr(0, text::floor_char_boundary(trimmed, kSummaryBytes)));
}

}  // namespace

WorkflowService::WorkflowService(WorkflowHost host)
    : host_(std::move(host)), engine_(std::make_shared<WorkflowEngine>(host_.run_detached)) {}

std::optional<base::Uuid> WorkflowService::id_named(std::string_view name) const {
  for (const auto& workflow : engine_->list_workflows()) {
    if (workflow.name == name) return workflow.id;
  }
  return std::nullopt;
}

std::optional<base::Uuid> WorkflowService::create_run(const base::Uuid& workflow,
                                                      const std::string& input) {
  const auto retention = host_.retention();
  return engine_->create_run(workflow, input, retention.max_retained, retention.ttl_secs);
}

StepSender WorkflowService::step_sender(const base::Uuid& workflow, const base::Uuid& run) const {
  return [send = host_.send_step_message, workflow, run](
             const base::Uuid& agent, const std::string& message, const WorkflowStep& step,
             std::size_t index, std::stop_token cancel) {
    return send(workflow, run, agent, message, step, index, std::move(cancel));
  };
}

std::optional<std::expected<std::string, std::string>> WorkflowService::run_workflow_unannounced(
    const base::Uuid& workflow, const std::string& input) {
  const auto run = create_run(workflow, input);
  if (!run) return std::nullopt;
  auto outcome = engine_->run_workflow(*run, host_.resolve_step_agent, step_sender(workflow, *run),
                                       std::stop_token{});
  if (!outcome) return std::unexpected(outcome.error().text());
  return std::move(*outcome);
}

std::expected<std::pair<std::string, std::string>, KernelError> WorkflowService::run_workflow_by_id(
    const base::Uuid& workflow, const std::string& input, std::stop_token stop) {
  const auto run = create_run(workflow, input);
  if (!run) return std::unexpected(KernelError::internal(std::string(kNoWorkflowForRun)));

  const StepResolver resolver = host_.resolve_step_agent;
  const base::Uuid run_id = *run;
  const StepSender sender = step_sender(workflow, run_id);

  using Outcome = std::expected<std::string, WorkflowError>;
  std::shared_ptr<WorkflowEngine> engine = engine_;
  auto outcome = run_within<Outcome>(host_.run_detached, kRunLimit, stop,
                                     [engine, run_id, resolver, sender](std::stop_token cancel) {
                                       return engine->run_workflow(run_id, resolver, sender,
                                                                   std::move(cancel));
                                     });
  bool ok = false;
  std::string summary;
  std::expected<std::pair<std::string, std::string>, KernelError> result;
  if (!outcome) {
    // A run stopped by its time limit (or the caller) ends failed like any other.
    if (stop.stop_requested()) {
      // Abandoned by its caller, which reports the end in its own words (a cron job's limit):
      // the run is not announced.
      const std::string stopped = "Workflow stopped before it finished";
      engine_->fail_run(run_id, stopped);
      return std::unexpected(KernelError::internal(stopped));
    }
    summary = "Workflow timed out after 3600s";
    engine_->fail_run(run_id, summary);
    result = std::unexpected(KernelError::internal(summary));
  } else if (!*outcome) {
    summary = "Workflow failed: " + outcome->error().text();
    result = std::unexpected(KernelError::internal(summary));
  } else {
    ok = true;
    summary = **outcome;
    result = std::make_pair(base::to_string(run_id), **outcome);
  }
  publish_workflow_run_finished(run_id, ok, summary);
  return result;
}

void WorkflowService::publish_workflow_run_finished(const base::Uuid& run_id, bool ok,
                                                    std::string_view summary) const {
  // A run evicted meanwhile is announced by nobody.
  const auto run = engine_->get_run(run_id);
  if (!run) return;
  host_.publish_event(types::SystemEvent{types::SystemEvent::WorkflowRunFinished{
      base::to_string(run->workflow_id), run->workflow_name, base::to_string(run_id), ok,
      finished_summary(summary)}});
}

std::expected<void, WorkflowError> WorkflowService::persist_file(const Workflow& workflow) const {
  const auto& folder = host_.folder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error("Failed to create workflows dir: " + ec.message()));
  const std::string text = workflow_to_json(workflow).dump(
      2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto written =
          base::write_file_atomic(folder / (base::to_string(workflow.id) + ".json"), text);
      !written) {
    return std::unexpected(io_error("Failed to persist workflow " + base::to_string(workflow.id) +
                                    ": " + written.error().text()));
  }
  return {};
}

std::expected<void, WorkflowError> WorkflowService::remove_file(const base::Uuid& id) const {
  std::error_code ec;
  std::filesystem::remove(host_.folder / (base::to_string(id) + ".json"), ec);
  if (ec) return std::unexpected(io_error("Failed to remove workflow file: " + ec.message()));
  return {};
}

std::size_t WorkflowService::load_workflows_dir() {
  const auto& folder = host_.folder;
  std::error_code ec;
  // Nothing at the path, a link to nothing included, is no error and is not logged.
  if (!std::filesystem::exists(std::filesystem::status(folder, ec))) return 0;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) {
    logger().warn("Failed to read workflows directory",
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
      logger().warn("Failed to read workflow file",
                    {{"path", path.string()}, {"error", read_error}});
      continue;
    }
    auto workflow = read_workflow_text(text);
    if (!workflow) {
      logger().warn("Invalid workflow JSON, skipping",
                    {{"path", path.string()}, {"error", workflow.error().text()}});
      continue;
    }
    const std::string name = workflow->name;
    const base::Uuid id = engine_->register_workflow(std::move(*workflow));
    logger().info("Auto-loaded workflow",
                  {{"path", path.string()}, {"id", base::to_string(id)}, {"name", name}});
    ++count;
  }
  if (count > 0) {
    logger().info("Auto-loaded " + std::to_string(count) + " workflow(s) from " + folder.string());
  }
  return count;
}

}  // namespace velmiros::kernel
