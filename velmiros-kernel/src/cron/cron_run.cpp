// The run of one cron job, its delivery, the cron tick and the handle's cron operations.
#include "velmiros/kernel/cron/cron_run.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/url_gate.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/time_limit.hpp"
#include "velmiros/runtime/tools/files/workspace_contract.hpp"
#include "velmiros/runtime/tools/health_check.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger kKernelLog{"velmiros_kernel::kernel"};

constexpr std::size_t kAuditOutcomeBytes = 400;
constexpr std::size_t kEventPreviewBytes = 220;
constexpr auto kDefaultTurnLimit = std::chrono::seconds(120);
constexpr auto kWebhookLimit = std::chrono::seconds(30);
constexpr auto kTickPeriod = std::chrono::seconds(15);
constexpr std::uint32_t kPersistEveryTicks = 20;

std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(text.substr(0, text::floor_char_boundary(text, bytes)));
}

template <class T>
std::optional<T> within_limit(AgentTable& agents, std::chrono::seconds limit, std::stop_token stop,
                              std::function<T(std::stop_token)> body) {
  const TaskRunner detach = [&agents](std::function<void()> task) {
    agents.run_detached(std::move(task));
  };
  return run_within<T>(detach, limit, std::move(stop), std::move(body));
}

// What one run writes and where.
class Run {
 public:
  Run(Kernel& kernel, const CronJob& job)
      : kernel_(kernel),
        job_(job),
        agent_text_(base::to_string(job.agent_id)),
        detail_("job=" + job.name + ", id=" + base::to_string(job.id)) {}

  const std::string& agent_text() const { return agent_text_; }
  void set_detail(std::string detail) { detail_ = std::move(detail); }

  void audit(types::AuditAction action, std::string_view outcome) {
    (void)kernel_.audit_log()->append(agent_text_, action, detail_, outcome);  // not looked at
  }

  void publish(types::SystemEvent event) {
    kernel_.agents().publish_and_fire_triggers(
        KernelEvent{base::new_uuid_v4(), std::nullopt, types::EventPayload{std::move(event)}});
  }

  void publish_failed(std::string_view message, std::string_view kind) {
    publish(types::SystemEvent{
        types::SystemEvent::CronJobFailed{base::to_string(job_.id), job_.name, job_.agent_id,
                                          cut(message, kEventPreviewBytes), std::string(kind)}});
  }

  void publish_completed(std::string_view delivered, std::string_view kind) {
    publish(types::SystemEvent{types::SystemEvent::CronJobCompleted{
        base::to_string(job_.id), job_.name, job_.agent_id,
        cut(text::trim_white_space(delivered), kEventPreviewBytes), std::string(kind)}});
  }

  void record_failure(std::string_view message) {
    kernel_.cron().record_cron_failure(job_.id, message);
  }
  void record_success() { kernel_.cron().record_cron_success(job_.id); }

  // Store, audit, event: the whole failure report.
  std::unexpected<std::string> fail(std::string message, std::string_view kind) {
    record_failure(message);
    audit(types::AuditAction::CronJobFailure, cut(message, kAuditOutcomeBytes));
    publish_failed(message, kind);
    return std::unexpected(std::move(message));
  }

  // Delivers `delivered`; a delivery failure is a failed run. `audit_outcome` is what the
  // success entry says; `publish` adds a completion event.
  std::expected<std::string, std::string> deliver_and_succeed(const std::string& delivered,
                                                              std::string output,
                                                              std::string_view audit_outcome,
                                                              bool publish, std::string_view kind) {
    if (auto sent = deliver_cron_output(kernel_, job_.agent_id, job_.delivery, delivered); !sent) {
      return fail(sent.error(), kind);
    }
    record_success();
    audit(types::AuditAction::CronJobOutput, cut(audit_outcome, kAuditOutcomeBytes));
    if (publish) publish_completed(delivered, kind);
    return output;
  }

 private:
  Kernel& kernel_;
  const CronJob& job_;
  std::string agent_text_;
  std::string detail_;
};

std::expected<std::string, std::string> run_system_event(Kernel& kernel, const CronJob& job,
                                                         const types::CronAction::SystemEvent& a,
                                                         Run& run) {
  nlohmann::json body = nlohmann::json::object();
  body["type"] = "cron." + job.name;
  body["text"] = a.text;
  body["job_id"] = base::to_string(job.id);
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  types::CustomPayload custom{std::vector<std::uint8_t>(text.begin(), text.end())};
  kernel.agents().publish_and_fire_triggers(
      KernelEvent{base::new_uuid_v4(), std::nullopt, types::EventPayload{std::move(custom)}});
  run.record_success();
  run.audit(types::AuditAction::CronJobOutput, "ok");
  return std::string("system event published");
}

std::expected<std::string, std::string> run_agent_turn(Kernel& kernel, const CronJob& job,
                                                       const types::CronAction::AgentTurn& a,
                                                       Run& run, std::stop_token stop) {
  const auto limit = a.timeout_secs ? std::chrono::seconds(static_cast<std::int64_t>(
                                          std::min<std::uint64_t>(*a.timeout_secs, 1ull << 40)))
                                    : kDefaultTurnLimit;
  using Reply = std::expected<std::string, std::string>;
  std::weak_ptr<Kernel> weak = kernel.weak_from_this();
  const AgentId agent = job.agent_id;
  const std::string message = a.message;
  auto reply = within_limit<Reply>(
      kernel.agents(), limit, stop, [weak, agent, message](std::stop_token cancel) -> Reply {
        auto k = weak.lock();
        if (!k) return std::unexpected(std::string("Shutdown in progress"));
        MessageRequest request;
        request.message = message;
        request.stop = std::move(cancel);
        auto report = k->dispatch_agent_message(agent, std::move(request));
        if (!report) return std::unexpected(report.error().error.text());
        return report->result.response;
      });
  if (!reply) {
    return run.fail("timed out after " + std::to_string(limit.count()) + "s", "agent_turn");
  }
  if (!*reply) return run.fail(reply->error(), "agent_turn");
  const std::string& text = **reply;
  return run.deliver_and_succeed(text, text, text::trim_white_space(text), false, "agent_turn");
}

std::expected<std::string, std::string> run_workflow(Kernel& kernel, const CronJob&,
                                                     const types::CronAction::WorkflowRun& a,
                                                     Run& run, std::stop_token stop) {
  const std::string input = a.input.value_or("");
  const auto limit = a.timeout_secs ? std::chrono::seconds(static_cast<std::int64_t>(
                                          std::min<std::uint64_t>(*a.timeout_secs, 1ull << 40)))
                                    : kDefaultTurnLimit;
  std::optional<base::Uuid> id = base::parse_uuid_any_form(a.workflow_id);
  if (!id) id = kernel.workflow_id_named(a.workflow_id);
  if (!id) {
    std::string message = "workflow not found: " + a.workflow_id;
    run.record_failure(message);
    run.publish_failed(message, "workflow_run");
    return std::unexpected(std::move(message));
  }
  using Outcome = std::expected<std::string, std::string>;
  std::weak_ptr<Kernel> weak = kernel.weak_from_this();
  const base::Uuid workflow = *id;
  auto outcome = within_limit<Outcome>(
      kernel.agents(), limit, stop, [weak, workflow, input](std::stop_token cancel) -> Outcome {
        auto k = weak.lock();
        if (!k) return std::unexpected(std::string("Shutdown in progress"));
        auto ran = k->run_workflow_by_id(workflow, input, std::move(cancel));
        if (!ran) return std::unexpected(ran.error());
        return ran->second;
      });
  if (!outcome) {
    return run.fail("workflow timed out after " + std::to_string(limit.count()) + "s",
                    "workflow_run");
  }
  if (!*outcome) {
    std::string message = outcome->error();
    run.record_failure(message);
    run.audit(types::AuditAction::CronJobFailure, cut(message, kAuditOutcomeBytes));
    return std::unexpected(std::move(message));
  }
  const std::string& output = **outcome;
  return run.deliver_and_succeed(output, output, "ok", false, "workflow_run");
}

// The tool context of a workspace action: the agent's workspace, library, policy and the
// extra variables a hand may pass.
runtime::tools::ToolContext workspace_tool_context(Kernel& kernel, const AgentEntry& entry,
                                                   const std::filesystem::path& workspace,
                                                   Run& run) {
  runtime::tools::ToolContext context;
  context.agent_id = run.agent_text();
  context.workspace_root = workspace;
  context.library_dir = kernel.config().home_dir / "vesk-library";
  context.home_dir = kernel.config().home_dir;
  context.substrate = kernel.memory();
  context.exec_policy = entry.manifest.exec_policy;
  context.process_manager = kernel.process_manager();
  context.child_pids = kernel.agents().child_processes();
  if (auto it = entry.manifest.metadata.find("hand_allowed_env");
      it != entry.manifest.metadata.end() && it->second.is_array()) {
    std::vector<std::string> names;
    bool all_text = true;
    for (const auto& v : it->second) {
      if (!v.is_string())
        all_text = false;
      else
        names.push_back(v.get<std::string>());
    }
    if (all_text) context.extra_env_names = std::move(names);
  }
  return context;
}

// The script_run request of a contract's action, with the job's arguments, variables, mode and
// time-out over the contract's.
nlohmann::json workspace_action_request(const runtime::tools::WorkspaceAction& action,
                                        const types::CronAction::WorkspaceAction& a) {
  nlohmann::json request = nlohmann::json::object();
  request["script"] = action.script;
  std::vector<std::string> args = action.args;
  args.insert(args.end(), a.args.begin(), a.args.end());
  if (!args.empty()) request["args"] = args;
  std::map<std::string, std::string> env = action.env;
  for (const auto& [k, v] : a.env) env[k] = v;
  if (!env.empty()) request["env"] = env;
  if (action.cwd) request["cwd"] = *action.cwd;
  if (action.language) request["language"] = *action.language;
  if (action.health_check) {
    request["health_check"] = runtime::tools::health_check_to_json(*action.health_check);
  }
  request["mode"] = a.mode ? *a.mode : action.mode ? *action.mode : std::string("oneshot");
  if (a.timeout_secs) {
    request["timeout_seconds"] = *a.timeout_secs;
  } else if (action.timeout_seconds) {
    request["timeout_seconds"] = *action.timeout_seconds;
  }
  return request;
}

// Runs the named action of the workspace's contract; its result names the contract and action.
std::expected<std::string, std::string> run_contract_action(
    const std::filesystem::path& workspace, const types::CronAction::WorkspaceAction& a,
    const runtime::tools::ToolContext& context) {
  auto contract = runtime::tools::load_workspace_action_contract(workspace);
  if (!contract) return std::unexpected(contract.error());
  auto found = contract->actions.find(a.action_name);
  if (found == contract->actions.end()) {
    return std::unexpected("workspace_action: action `" + a.action_name +
                           "` not found in velmiros.toml");
  }
  auto output = runtime::tools::script_run(workspace_action_request(found->second, a), context);
  if (!output) return std::unexpected(output.error());
  nlohmann::json result = base::parse_json_or_discarded(*output);
  if (result.is_discarded()) result = nlohmann::json::object({{"raw", *output}});
  if (result.is_object()) {
    result["workspace_action"] = {
        {"contract_path", runtime::tools::contract_path(workspace).string()},
        {"name", a.action_name}};
  }
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> run_workspace_action(
    Kernel& kernel, const CronJob& job, const types::CronAction::WorkspaceAction& a, Run& run) {
  run.set_detail("job=" + job.name + ", id=" + base::to_string(job.id) +
                 ", workspace_action=" + a.action_name);
  auto entry = kernel.agents().registry().agent_entry_snapshot(job.agent_id);
  if (!entry) {
    std::string message = "workspace action `" + a.action_name + "` failed: agent `" +
                          run.agent_text() + "` not found";
    run.record_failure(message);
    return std::unexpected(std::move(message));
  }
  if (!entry->manifest.workspace) {
    std::string message =
        "workspace action `" + a.action_name + "` failed: agent has no workspace configured";
    run.record_failure(message);
    return std::unexpected(std::move(message));
  }
  const std::filesystem::path workspace = *entry->manifest.workspace;
  const auto context = workspace_tool_context(kernel, *entry, workspace, run);
  auto output = run_contract_action(workspace, a, context);
  if (!output) return run.fail(output.error(), "workspace_action");
  const std::string trimmed(text::trim_white_space(*output));
  return run.deliver_and_succeed(trimmed, *output, trimmed, true, "workspace_action");
}

std::expected<std::string, std::string> run_learning_aggregate(const CronJob& job, Run& run) {
  run.set_detail("job=" + job.name + ", id=" + base::to_string(job.id) + ", learning_aggregate");
  // The offline aggregation works on the agents' memory-graph stores and the procedure
  // learner, which this build does not have. The failure is recorded in the store, so that a
  // one-shot job is not taken for done and repeated failures switch the job off.
  std::string message =
      "offline learning aggregate is not available: procedure learning is not built";
  run.record_failure(message);
  return std::unexpected(std::move(message));
}

}  // namespace

std::expected<std::string, std::string> execute_cron_job(Kernel& kernel, const CronJob& job,
                                                         std::stop_token stop) {
  Run run(kernel, job);
  run.audit(types::AuditAction::CronJobRun, "started");
  using A = types::CronAction;
  if (const auto* a = std::get_if<A::SystemEvent>(&job.action.value)) {
    return run_system_event(kernel, job, *a, run);
  }
  if (const auto* a = std::get_if<A::AgentTurn>(&job.action.value)) {
    return run_agent_turn(kernel, job, *a, run, stop);
  }
  if (const auto* a = std::get_if<A::WorkflowRun>(&job.action.value)) {
    return run_workflow(kernel, job, *a, run, stop);
  }
  if (const auto* a = std::get_if<A::WorkspaceAction>(&job.action.value)) {
    return run_workspace_action(kernel, job, *a, run);
  }
  if (std::holds_alternative<A::LearningAggregate>(job.action.value)) {
    return run_learning_aggregate(job, run);
  }
  // Program runs need the language runtime's command-line program and bridge, which this
  // build does not have: the job is stored and validated, and each run fails plainly.
  const auto& program = std::get<A::VeskRun>(job.action.value);
  run.set_detail("job=" + job.name + ", id=" + base::to_string(job.id) +
                 ", program=" + program.program_path);
  return run.fail("vesk_run jobs cannot run: the VESK program runtime is not available",
                  "vesk_run");
}

namespace {

std::expected<void, std::string> deliver_to_channel(Kernel& kernel, const base::Uuid& agent,
                                                    const types::CronDelivery::Channel& c,
                                                    const std::string& output) {
  kKernelLog.debug("Cron: delivering to channel", {{"channel", c.channel}, {"to", c.to}});
  (void)kernel.memory()->kv().kv_set(
      agent, "delivery.last_channel",
      nlohmann::json{{"channel", c.channel}, {"recipient", c.to}});  // a failure is dropped
  auto sent =
      kernel.agents().handle_for(agent)->channel_send(c.channel, c.to, output, std::nullopt);
  if (!sent) {
    kKernelLog.warn("Cron channel delivery failed",
                    {{"channel", c.channel}, {"to", c.to}, {"error", sent.error()}});
    return std::unexpected("channel delivery failed: " + sent.error());
  }
  kKernelLog.info("Cron: delivered to channel", {{"channel", c.channel}, {"to", c.to}});
  return {};
}

// The channel and recipient the agent's last delivery went to, when one is recorded.
std::expected<void, std::string> deliver_to_last_channel(Kernel& kernel, const base::Uuid& agent,
                                                         const std::string& output) {
  auto record = kernel.memory()->kv().kv_get(agent, "delivery.last_channel");
  if (!record || !*record) {
    kKernelLog.debug("Cron: no last channel found for agent " + base::to_string(agent));
    return {};
  }
  const nlohmann::json& value = **record;
  const auto member = [&](const char* key) {
    if (!value.is_object()) return std::string();
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string channel = member("channel");
  const std::string recipient = member("recipient");
  if (channel.empty() || recipient.empty()) return {};
  auto sent =
      kernel.agents().handle_for(agent)->channel_send(channel, recipient, output, std::nullopt);
  if (!sent) {
    kKernelLog.warn("Cron last-channel delivery failed",
                    {{"channel", channel}, {"recipient", recipient}, {"error", sent.error()}});
    return std::unexpected("last-channel delivery failed: " + sent.error());
  }
  kKernelLog.info("Cron: delivered to last channel",
                  {{"channel", channel}, {"recipient", recipient}});
  return {};
}

std::expected<void, std::string> deliver_to_webhook(Kernel& kernel, const base::Uuid& agent,
                                                    const types::CronDelivery::Webhook& hook,
                                                    const std::string& output) {
  // A webhook's path is often its secret: the line names only where it goes.
  kKernelLog.debug("Cron: delivering via webhook", {{"url", base::url_origin_for_log(hook.url)}});
  // The address is one a user or a model chose: it passes the URL gate, and the request goes
  // to exactly the addresses the gate admitted.
  base::UrlGateOptions gate;
  gate.allow_loopback = kernel.cron_webhooks_reach_loopback();
  // The operator's allow list for outbound requests admits the same hosts here as for fetches.
  gate.allowed_hosts = kernel.config().web.fetch.ssrf_allowed_hosts;
  auto checked = base::check_url(hook.url, gate);
  if (!checked) {
    kKernelLog.warn("Cron webhook delivery failed", {{"error", checked.error().message}});
    return std::unexpected("webhook delivery failed: " + checked.error().message);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["agent_id"] = base::to_string(agent);
  body["response"] = output;
  body["timestamp"] = types::write_cron_instant_with_offset(std::chrono::system_clock::now());
  base::HttpRequest request;
  request.method = "POST";
  request.url = checked->url;
  request.resolve = checked->resolve_entries();
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.timeout = kWebhookLimit;
  request.max_body_bytes = 64 * 1024;  // the answer's body is not read
  auto response = base::http_request(std::move(request));
  if (!response) {
    kKernelLog.warn("Cron webhook delivery failed", {{"error", response.error().message}});
    return std::unexpected("webhook delivery failed: " + response.error().message);
  }
  kKernelLog.debug("Cron webhook delivered",
                   {{"status", static_cast<std::int64_t>(response->status)}});
  return {};
}

}  // namespace

std::expected<void, std::string> deliver_cron_output(Kernel& kernel, const base::Uuid& agent,
                                                     const types::CronDelivery& delivery,
                                                     const std::string& output) {
  if (output.empty()) return {};
  using D = types::CronDelivery;
  if (std::holds_alternative<D::None>(delivery.value)) return {};
  if (const auto* c = std::get_if<D::Channel>(&delivery.value)) {
    return deliver_to_channel(kernel, agent, *c, output);
  }
  if (std::holds_alternative<D::LastChannel>(delivery.value)) {
    return deliver_to_last_channel(kernel, agent, output);
  }
  return deliver_to_webhook(kernel, agent, std::get<D::Webhook>(delivery.value), output);
}

namespace {

// The members a job body may hold: those read, then those of a listed job that the store sets
// itself and a body may carry back unchanged.
constexpr std::array<std::string_view, 11> kJobBodyMembers{
    "agent_id", "name",       "schedule", "action",   "delivery", "one_shot",
    "enabled",  "created_at", "id",       "last_run", "next_run"};
constexpr std::string_view kReadJobBodyMembers =
    "agent_id, name, schedule, action, delivery, one_shot, enabled";

// A member the job has no use for (say a flag of another scheduler) would be dropped without a
// word, and the job would not do what its maker asked.
std::optional<std::string> unknown_body_member(const nlohmann::json& body) {
  for (const auto& item : body.items()) {
    if (std::ranges::find(kJobBodyMembers, item.key()) != kJobBodyMembers.end()) continue;
    return "Unknown field '" + item.key() + "' (a job has " + std::string(kReadJobBodyMembers) +
           ")";
  }
  return std::nullopt;
}

}  // namespace

std::expected<CronJob, std::string> cron_job_from_body(const nlohmann::json& body,
                                                       const base::Uuid& id,
                                                       const std::optional<std::string>& agent) {
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return std::unexpected(std::string("Missing 'name' field"));
  }
  if (auto unknown = unknown_body_member(body)) return std::unexpected(std::move(*unknown));
  const auto member = [&](const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nlohmann::json() : *it;
  };
  auto schedule = types::read_cron_schedule(member("schedule"));
  if (!schedule) return std::unexpected("Invalid schedule: " + schedule.error().json_text());
  auto action = types::read_cron_action(member("action"));
  if (!action) return std::unexpected("Invalid action: " + action.error().json_text());
  types::CronDelivery delivery{types::CronDelivery::None{}};
  if (auto d = member("delivery"); d.is_object()) {
    auto read = types::read_cron_delivery(d);
    if (!read) return std::unexpected("Invalid delivery: " + read.error().json_text());
    delivery = std::move(*read);
  }
  const auto enabled = member("enabled");
  std::string agent_text;
  if (agent) {
    agent_text = *agent;
  } else {
    const auto given = member("agent_id");
    if (!given.is_string()) return std::unexpected(std::string("Missing agent_id"));
    agent_text = given.get<std::string>();
  }
  auto owner = base::parse_uuid_any_form(agent_text);
  if (!owner) return std::unexpected("Invalid agent ID: invalid UUID text \"" + agent_text + "\"");
  CronJob job;
  job.id = id;
  job.agent_id = *owner;
  job.name = body["name"].get<std::string>();
  job.enabled = enabled.is_boolean() ? enabled.get<bool>() : true;
  job.schedule = std::move(*schedule);
  job.action = std::move(*action);
  job.delivery = std::move(delivery);
  job.created_at = std::chrono::system_clock::now();
  return job;
}

std::expected<std::string, std::string> kernel_cron_create(Kernel& kernel, const std::string& agent,
                                                           const nlohmann::json& description) {
  auto job = cron_job_from_body(description, base::new_uuid_v4(), agent);
  if (!job) return std::unexpected(job.error());
  const auto one_shot = description.find("one_shot");
  const bool once =
      one_shot != description.end() && one_shot->is_boolean() && one_shot->get<bool>();
  auto id = kernel.cron().add_cron_job(std::move(*job), once);
  if (!id) return std::unexpected(id.error().text());
  // A job that cannot be saved would vanish at the next start: it is taken back and the caller
  // told, rather than reported as created.
  if (auto saved = kernel.cron().persist_cron_jobs(); !saved) {
    kKernelLog.warn("Failed to persist cron jobs: " + saved.error().text());
    // Takes the unsaved job back; the failure below is returned whatever this answers.
    (void)kernel.cron().remove_job(*id);
    return std::unexpected("Internal error: Failed to persist cron jobs: " + saved.error().text());
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["job_id"] = base::to_string(*id);
  reply["status"] = "created";
  return reply.dump();
}

std::expected<std::vector<nlohmann::json>, std::string> kernel_cron_list(Kernel& kernel,
                                                                         const std::string& agent) {
  auto owner = base::parse_uuid_any_form(agent);
  if (!owner) return std::unexpected("Invalid agent ID: invalid UUID text \"" + agent + "\"");
  std::vector<nlohmann::json> out;
  for (const auto& job : kernel.cron().jobs_of(*owner)) {
    out.push_back(
        nlohmann::json::parse(cron_job_to_json(job).dump(
                                  -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                              nullptr, false));
    if (out.back().is_discarded()) out.back() = nullptr;
  }
  return out;
}

std::expected<void, std::string> kernel_cron_cancel(Kernel& kernel, const std::string& job_id) {
  auto id = base::parse_uuid_any_form(job_id);
  if (!id) return std::unexpected("Invalid job ID: invalid UUID text \"" + job_id + "\"");
  if (auto removed = kernel.cron().remove_job(*id); !removed) {
    return std::unexpected(removed.error().text());
  }
  if (auto saved = kernel.cron().persist_cron_jobs(); !saved) {
    kKernelLog.warn("Failed to persist cron jobs: " + saved.error().text());
    return std::unexpected(
        "Internal error: Cron job " + base::to_string(*id) +
        " was removed, but the job file could not be written: " + saved.error().text());
  }
  return {};
}

CronReconciliation reconcile_cron_jobs(Kernel& kernel) {
  // Ids and names only, in the listing order: the summaries, not a copy of every entry.
  const auto summaries = kernel.agents().registry().summaries();
  const auto& agents = *summaries;
  CronReconciliation out;
  if (agents.empty()) return out;
  std::unordered_set<base::Uuid> ids;
  for (const auto& entry : agents) ids.insert(entry.id);
  base::Uuid fallback = agents.front().id;
  for (const auto& entry : agents) {
    if (entry.name == "assistant") {
      fallback = entry.id;
      break;
    }
  }
  out.reassigned = kernel.cron().reassign_orphan_cron_jobs(ids, fallback);
  out.deduped_names = kernel.cron().dedupe_cron_jobs();
  out.deduped_vesk = kernel.cron().dedupe_vesk_cron_jobs();
  return out;
}

void load_persisted_cron_jobs(Kernel& kernel) {
  auto loaded = kernel.cron().load_cron_jobs();
  if (!loaded) {
    kKernelLog.warn("Failed to load cron jobs: " + loaded.error().text());
  } else if (*loaded > 0) {
    kKernelLog.info("Loaded " + std::to_string(*loaded) + " cron job(s) from disk");
  }
}

void reconcile_persisted_cron_jobs(Kernel& kernel) {
  const auto reconciled = reconcile_cron_jobs(kernel);
  if (reconciled.changed()) {
    kKernelLog.info("Reconciled persisted cron jobs", {{"reassigned", reconciled.reassigned},
                                                       {"deduped_names", reconciled.deduped_names},
                                                       {"deduped_vesk", reconciled.deduped_vesk}});
    if (auto saved = kernel.cron().persist_cron_jobs(); !saved) {
      kKernelLog.warn("Failed to persist cron jobs: " + saved.error().text());
    }
  }
}

void run_cron_tick(Kernel& kernel, std::stop_token stop) {
  auto& supervisor = *kernel.supervisor();
  const std::uint64_t seen = supervisor.signal_version();
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start;  // the first tick comes at once
  std::uint32_t persist_counter = 0;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline > now) {
      // A shutdown or stop ends the wait early and is checked just below.
      (void)supervisor.wait_for_change(
          seen, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), stop);
    }
    // The next deadline is the next multiple of the period after now: missed ticks are dropped.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    deadline = start + (elapsed / kTickPeriod + 1) * kTickPeriod;
    if (supervisor.is_shutting_down() || stop.stop_requested()) {
      (void)kernel.cron().persist_cron_jobs();  // a failure at shutdown is not reported
      return;
    }
    kernel.record_cron_tick(base::now_unix_millis());
    bool persist_first = false;
    auto due = kernel.cron().due_jobs(&persist_first);
    if (persist_first) {
      // The file must know a job that runs once is running before it runs, so that a restart in
      // the middle does not fire it a second time.
      if (auto saved = kernel.cron().persist_cron_jobs(); !saved) {
        kKernelLog.warn("Cron persist failed: " + saved.error().text());
      }
    }
    for (const auto& job : due) {
      const std::string name = job.name;
      kKernelLog.debug("Cron: firing scheduled job", {{"job", name}});
      auto outcome = execute_cron_job(kernel, job, stop);
      if (outcome) {
        kKernelLog.info("Cron job completed successfully", {{"job", name}});
      } else {
        kKernelLog.warn("Cron job failed", {{"job", name}, {"error", outcome.error()}});
      }
    }
    if (++persist_counter >= kPersistEveryTicks) {
      persist_counter = 0;
      if (auto saved = kernel.cron().persist_cron_jobs(); !saved) {
        kKernelLog.warn("Cron persist failed: " + saved.error().text());
      }
    }
  }
}

}  // namespace velmiros::kernel
