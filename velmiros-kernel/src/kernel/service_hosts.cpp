// What the kernel object gives the services it holds (cron, workflows, triggers, hands): each
// service declares the host it needs beside itself, and the kernel fills it here from its own
// parts.
#include "velmiros/kernel/kernel/kernel.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/triggers/trigger_service.hpp"
#include "velmiros/kernel/turn_state/turn_helpers.hpp"
#include "velmiros/kernel/workflows/workflow_service.hpp"
#include "velmiros/memory/substrate/substrate.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::cron");
  return instance;
}

// A system event from no agent to every agent; the agents whose triggers match it wake.
std::function<void(types::EventPayload)> system_event_publisher(AgentTable& agents) {
  return [&agents](types::EventPayload payload) {
    agents.publish_and_fire_triggers(
        KernelEvent{base::new_uuid_v4(), std::nullopt, std::move(payload)});
  };
}

// A system event from no agent to every subscriber of the bus; no trigger is evaluated on it.
std::function<void(types::EventPayload)> bus_event_publisher(AgentTable& agents) {
  return [&agents](types::EventPayload payload) {
    agents.publish_event(KernelEvent{base::new_uuid_v4(), std::nullopt, std::move(payload)});
  };
}

// A step's agent by id or by name from the registry, with its name.
std::optional<std::pair<base::Uuid, std::string>> resolve_workflow_agent(Kernel& kernel,
                                                                         const StepAgent& agent) {
  std::optional<AgentEntry> entry;
  if (const auto* by_id = std::get_if<StepAgent::ById>(&agent.value)) {
    if (auto id = base::parse_uuid_any_form(by_id->id)) {
      entry = kernel.agents().registry().agent_entry_snapshot(*id);
    }
  } else {
    entry = kernel.agents().registry().find_agent_entry_by_name(
        std::get<StepAgent::ByName>(agent.value).name);
  }
  if (!entry) return std::nullopt;
  return std::make_pair(entry->id, entry->name);
}

// A step message as a turn of its agent, under the run step's orchestration context. A turn
// that fails is the step's failure; its text is the turn error's.
std::expected<StepReply, WorkflowError> dispatch_workflow_step(
    Kernel& kernel, const base::Uuid& workflow, const base::Uuid& run, const base::Uuid& agent,
    const std::string& message, const WorkflowStep& step, std::size_t index, std::stop_token stop) {
  MessageRequest request;
  request.message = message;
  request.orchestration =
      kernel.agents().workflow_step_orchestration_context(agent, workflow, run, index, step.name);
  if (const auto* adaptive = std::get_if<types::StepMode::Adaptive>(&step.mode.value)) {
    request.adaptive_step = *adaptive;
  }
  request.stop = std::move(stop);
  auto report = kernel.dispatch_agent_message(agent, std::move(request));
  if (!report) {
    return std::unexpected(WorkflowError::of(WorkflowErrorKind::Failed, report.error().text()));
  }
  return StepReply{report->result.response, report->result.total_usage.input_tokens,
                   report->result.total_usage.output_tokens};
}

}  // namespace

CronHost Kernel::cron_host() {
  CronHost host;
  host.home_dir = config().home_dir;
  host.api_listen = config().api_listen;
  host.resolve_credential = [this](std::string_view name) { return resolve_credential(name); };
  host.webhook_allowed_hosts = config().web.fetch.ssrf_allowed_hosts;
  host.memory = memory_;
  host.audit_log = audit_log_;
  host.supervisor = supervisor_;
  host.processes = [this] { return processes_; };
  host.child_pids = agents_->child_processes();
  host.run_detached = [this](std::function<void()> task) {
    agents_->run_detached(std::move(task));
  };
  host.publish_event = system_event_publisher(*agents_);
  host.agent_manifest = [this](const base::Uuid& id) -> std::optional<types::AgentManifest> {
    auto entry = agents_->registry().agent_entry_snapshot(id);
    if (!entry) return std::nullopt;
    return std::move(entry->manifest);
  };
  host.agent_names = [this] {
    // Ids and names only, in the listing order: the summaries, not a copy of every entry.
    const auto summaries = agents_->registry().summaries();
    std::vector<std::pair<base::Uuid, std::string>> out;
    out.reserve(summaries->size());
    for (const auto& entry : *summaries) out.emplace_back(entry.id, entry.name);
    return out;
  };
  // A delivery is the kernel handle's channel send (WeCom's output format, "Channel send failed:
  // " before an adapter's error); the agent it is for changes nothing of a send.
  host.channel_send =
      [this](const base::Uuid&, const std::string& channel, const std::string& recipient,
             const std::string& text) -> std::expected<void, channels::ChannelError> {
    auto sent = send_on_channel(channel_adapters_, config().channels, channel, recipient, text,
                                std::nullopt);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
  };
  // Both run on detached tasks that may outlast the run that started them, until the agent
  // table joins them while the kernel goes: the kernel is taken only while it is still held.
  host.run_agent_turn = [this](const base::Uuid& agent, const std::string& message,
                               std::stop_token stop) -> KernelOpResult<std::string> {
    auto kernel = weak_from_this().lock();
    if (!kernel) return std::unexpected(KernelError::of(KernelErrorKind::ShuttingDown));
    MessageRequest request;
    request.message = message;
    request.stop = std::move(stop);
    auto report = kernel->dispatch_agent_message(agent, std::move(request));
    if (!report) return std::unexpected(KernelOpError(std::move(report.error().error)));
    return std::move(report->result.response);
  };
  // Between the agent's turns, so that neither a turn's save nor this one loses the other's
  // message. A session that cannot be read is left as it is: saving a new one over it would
  // lose the conversation.
  host.append_session_message = [this](const base::Uuid& agent, std::string text) {
    auto kernel = weak_from_this().lock();
    if (!kernel) return;
    auto lock = kernel->lock_agent_turns(agent);
    auto entry = agents_->registry().agent_entry_snapshot(agent);
    if (!entry) return;
    if (!lock) {
      logger().warn("Failed to save session with cron output", {{"error", lock.error().message}});
      return;
    }
    auto loaded = memory_->sessions().get_session(entry->session_id);
    if (!loaded) {
      logger().warn("Failed to load session for cron output", {{"error", loaded.error().text()}});
      return;
    }
    auto session = *loaded ? std::move(**loaded) : new_session(entry->session_id, agent);
    auto& message = session.messages.emplace_back();
    message.role = types::Role::assistant;
    message.content = std::move(text);
    if (auto saved = memory_->sessions().save_session(session); !saved) {
      logger().warn("Failed to save session with cron output", {{"error", saved.error().text()}});
    }
  };
  host.workflow_named = [this](std::string_view name) { return workflows_->id_named(name); };
  host.run_workflow = [this](const base::Uuid& workflow, const std::string& input,
                             std::stop_token stop) -> std::expected<std::string, KernelError> {
    auto kernel = weak_from_this().lock();
    if (!kernel) return std::unexpected(KernelError::of(KernelErrorKind::ShuttingDown));
    auto ran = kernel->workflows().run_workflow_by_id(workflow, input, std::move(stop));
    if (!ran) return std::unexpected(std::move(ran.error()));
    return std::move(ran->second);
  };
  return host;
}

WorkflowHost Kernel::workflow_host() {
  WorkflowHost host;
  host.folder = config().workflows_dir ? *config().workflows_dir : config().home_dir / "workflows";
  host.run_detached = [this](std::function<void()> task) {
    agents_->run_detached(std::move(task));
  };
  host.retention = [this] {
    const auto limits = agents_->runtime_limits();
    return WorkflowRetention{static_cast<std::size_t>(limits.workflow_max_retained_runs),
                             limits.workflow_run_ttl_secs};
  };
  // The steps run on detached tasks too, so each takes the kernel only while it is still held.
  host.resolve_step_agent =
      [this](const StepAgent& agent) -> std::optional<std::pair<base::Uuid, std::string>> {
    auto kernel = weak_from_this().lock();
    if (!kernel) return std::nullopt;
    return resolve_workflow_agent(*kernel, agent);
  };
  host.send_step_message = [this](const base::Uuid& workflow, const base::Uuid& run,
                                  const base::Uuid& agent, const std::string& message,
                                  const WorkflowStep& step, std::size_t index,
                                  std::stop_token stop) -> std::expected<StepReply, WorkflowError> {
    auto kernel = weak_from_this().lock();
    if (!kernel) {
      return std::unexpected(WorkflowError::of(
          WorkflowErrorKind::Failed, KernelError::of(KernelErrorKind::ShuttingDown).text()));
    }
    return dispatch_workflow_step(*kernel, workflow, run, agent, message, step, index,
                                  std::move(stop));
  };
  // The run-finished announcement is for the bus's subscribers (the dashboard, the desktop's
  // notices); it wakes no trigger.
  host.publish_event = bus_event_publisher(*agents_);
  return host;
}

HandHost Kernel::hand_host() {
  HandHost host;
  host.home_dir = config().home_dir;
  host.default_model = config().default_model;
  host.memory = memory_;
  host.agents = agents_.get();
  host.triggers = &triggers_->engine();
  host.cron_jobs = &cron_->jobs();
  return host;
}

TriggerHost Kernel::trigger_host() {
  // Made before the agent table: the function reaches it only when called.
  return TriggerHost{[this](const AgentId& agent) {
    return agents_->registry().agent_entry_snapshot(agent).has_value();
  }};
}

}  // namespace velmiros::kernel
