// One run of a cron job and the delivery of its output (the cron service's run half).
#include "velmiros/kernel/cron/cron_service.hpp"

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
#include "velmiros/base/time.hpp"
#include "velmiros/kernel/cron/learning_aggregate.hpp"
#include "velmiros/kernel/cron/vesk_frame.hpp"
#include "velmiros/kernel/vesk_library/scheduled_program.hpp"
#include "velmiros/memory/audit/audit_log.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/tools/files/workspace_contract.hpp"
#include "velmiros/runtime/tools/health_check.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/runtime/vesk_bundle/bundle_job.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// Both limits are in bytes and applied through cut, so a 1,000-byte error leaves at most 400 bytes
// in the audit log and 220 in the event, while the error that fail returns keeps the whole
// message.
constexpr std::size_t kAuditOutcomeBytes = 400;
constexpr std::size_t kEventPreviewBytes = 220;
constexpr auto kDefaultTurnLimit = std::chrono::seconds(120);
constexpr auto kWebhookLimit = std::chrono::seconds(30);
constexpr auto kTickPeriod = std::chrono::seconds(15);
constexpr std::uint32_t kPersistEveryTicks = 20;

CronError delivery_failed(std::string message) {
  return CronError::of(CronErrorKind::Delivery, std::move(message));
}

// Steps back from the byte limit to a character boundary, so that a UTF-8 character is dropped
// whole rather than split. With a limit of 220 and a three-byte character starting at byte 218,
// the result is 218 bytes long. Shorter text is returned whole.
std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(text.substr(0, text::floor_char_boundary(text, bytes)));
}

template <class T>
std::optional<T> within_limit(const CronHost& host, std::chrono::seconds limit,
                              std::stop_token stop, std::function<T(std::stop_token)> body) {
  // An empty result is what callers report as a time-out. A failure of the body itself comes back
  // inside T, so the two layers have to be tested separately.
  return run_within<T>(host.run_detached, limit, std::move(stop), std::move(body));
}

// What one run writes and where.
class Run {
 public:
  // Keeps references to the service, the host and the job, so all three must outlive the run. The
  // job must not refer into the scheduler's map either: record_success can erase a one-shot job
  // there, and the completion event that follows still reads its name and id. due_jobs and
  // cron_job_for_manual_run hand out copies, which satisfies this.
  Run(CronService& service, const CronHost& host, const CronJob& job)
      : service_(service),
        host_(host),
        job_(job),
        agent_text_(base::to_string(job.agent_id)),
        detail_("job=" + job.name + ", id=" + base::to_string(job.id)) {}

  const std::string& agent_text() const { return agent_text_; }
  void set_detail(std::string detail) { detail_ = std::move(detail); }

  void audit(types::AuditAction action, std::string_view outcome) {
    (void)host_.audit_log->append(agent_text_, action, detail_, outcome);  // not looked at
  }

  void publish(types::SystemEvent event) {
    host_.publish_event(types::EventPayload{std::move(event)});
  }

  void publish_failed(std::string_view message, std::string_view kind) {
    publish(types::SystemEvent{
        types::SystemEvent::CronJobFailed{base::to_string(job_.id), job_.name, job_.agent_id,
                                          cut(message, kEventPreviewBytes), std::string(kind)}});
  }

  void publish_completed(std::string_view delivered, std::string_view kind) {
    // Trims before cutting, so that leading blank lines do not use up the 220 bytes of the
    // preview.
    publish(types::SystemEvent{types::SystemEvent::CronJobCompleted{
        base::to_string(job_.id), job_.name, job_.agent_id,
        cut(text::trim_white_space(delivered), kEventPreviewBytes), std::string(kind)}});
  }

  void record_failure(std::string_view message) {
    service_.jobs().record_cron_failure(job_.id, message);
  }
  void record_success() { service_.jobs().record_cron_success(job_.id); }
  CronScheduler& jobs() { return service_.jobs(); }

  // Store, audit, event: the whole failure report. `kind` names the action in the event.
  std::unexpected<CronError> fail(std::string message, std::string_view kind,
                                  CronErrorKind error = CronErrorKind::Failed) {
    // The message is moved into the returned error last, because the three reports before it still
    // read it. Each shortens it by its own limit: 256 bytes in the job's stored status, 400 in the
    // audit entry, 220 in the event.
    record_failure(message);
    audit(types::AuditAction::CronJobFailure, cut(message, kAuditOutcomeBytes));
    publish_failed(message, kind);
    return std::unexpected(CronError::of(error, std::move(message)));
  }

  // Delivers `delivered`; a delivery failure is a failed run. `audit_outcome` is what the
  // success entry says; `publish` adds a completion event.
  std::expected<std::string, CronError> deliver_and_succeed(const std::string& delivered,
                                                            std::string output,
                                                            std::string_view audit_outcome,
                                                            bool publish, std::string_view kind) {
    // Delivery comes before record_success, since success clears the job's error count and erases
    // a one-shot job. A job whose output cannot be sent must still be there to take the failure.
    // The returned error keeps the kind that the delivery gave it.
    if (auto sent = service_.deliver_cron_output(job_.agent_id, job_.delivery, delivered); !sent) {
      return fail(sent.error().text(), kind, sent.error().kind);
    }
    record_success();
    audit(types::AuditAction::CronJobOutput, cut(audit_outcome, kAuditOutcomeBytes));
    if (publish) publish_completed(delivered, kind);
    // Returns the run's own output, which can differ from what was sent: run_vesk_program delivers
    // the trimmed text but hands back the output as the program wrote it.
    return output;
  }

 private:
  CronService& service_;
  const CronHost& host_;
  const CronJob& job_;
  std::string agent_text_;
  std::string detail_;
};

std::expected<std::string, CronError> run_system_event(const CronHost& host, const CronJob& job,
                                                       const types::CronAction::SystemEvent& a,
                                                       Run& run) {
  // A job named `nightly` with the text `go` publishes an object whose type is `cron.nightly` and
  // whose text is `go`, as bytes. The job's delivery setting is not consulted for this action: the
  // event is all that goes out.
  nlohmann::json body = nlohmann::json::object();
  body["type"] = "cron." + job.name;
  body["text"] = a.text;
  body["job_id"] = base::to_string(job.id);
  // Invalid UTF-8 in the name or the text is replaced while dumping. The default handler would
  // throw instead, and nothing in this function catches.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  types::CustomPayload custom{std::vector<std::uint8_t>(text.begin(), text.end())};
  host.publish_event(types::EventPayload{std::move(custom)});
  run.record_success();
  run.audit(types::AuditAction::CronJobOutput, "ok");
  return std::string("system event published");
}

std::expected<std::string, CronError> run_agent_turn(const CronHost& host, const CronJob& job,
                                                     const types::CronAction::AgentTurn& a,
                                                     Run& run, std::stop_token stop) {
  // The cap is applied while the value is still unsigned. Cast directly, 18446744073709551615
  // would become -1 and give a negative limit; capped, it becomes 1099511627776 seconds. An
  // ordinary 300 passes unchanged.
  const auto limit = a.timeout_secs ? std::chrono::seconds(static_cast<std::int64_t>(
                                          std::min<std::uint64_t>(*a.timeout_secs, 1ull << 40)))
                                    : kDefaultTurnLimit;
  using Reply = KernelOpResult<std::string>;
  // The task holds its own copy of the host's function: a turn that outlasts the limit may
  // still be running when this run is long over.
  auto reply = within_limit<Reply>(
      host, limit, stop,
      [turn = host.run_agent_turn, agent = job.agent_id, message = a.message](
          std::stop_token cancel) -> Reply { return turn(agent, message, std::move(cancel)); });
  // Two layers are unwrapped in order: an empty optional is a time-out, and a reply holding an
  // error is a turn that ended in failure. Reading *reply before this test would dereference an
  // empty optional.
  if (!reply) {
    return run.fail("timed out after " + std::to_string(limit.count()) + "s", "agent_turn",
                    CronErrorKind::TimedOut);
  }
  if (!*reply) return run.fail(reply->error().text(), "agent_turn");
  const std::string& text = **reply;
  // The reply is delivered untrimmed, while its audit entry is trimmed. A successful turn
  // publishes no completion event, though a failed one does publish a failure event through fail.
  return run.deliver_and_succeed(text, text, text::trim_white_space(text), false, "agent_turn");
}

std::expected<std::string, CronError> run_workflow(const CronHost& host, const CronJob&,
                                                   const types::CronAction::WorkflowRun& a,
                                                   Run& run, std::stop_token stop) {
  const std::string input = a.input.value_or("");
  const auto limit = a.timeout_secs ? std::chrono::seconds(static_cast<std::int64_t>(
                                          std::min<std::uint64_t>(*a.timeout_secs, 1ull << 40)))
                                    : kDefaultTurnLimit;
  // The text is read as a UUID first and looked up as a name only when that fails. A workflow
  // whose name has the form of a UUID is therefore not found by name here.
  std::optional<base::Uuid> id = base::parse_uuid_any_form(a.workflow_id);
  if (!id) id = host.workflow_named(a.workflow_id);
  if (!id) {
    std::string message = "workflow not found: " + a.workflow_id;
    run.record_failure(message);
    run.publish_failed(message, "workflow_run");
    return std::unexpected(CronError::of(CronErrorKind::NotFound, std::move(message)));
  }
  using Outcome = std::expected<std::string, KernelError>;
  // As with an agent turn, the body captures what it uses by value, because it can still be
  // running after the time-out has made this function return.
  auto outcome = within_limit<Outcome>(
      host, limit, stop,
      [run_workflow = host.run_workflow, workflow = *id, input](std::stop_token cancel) -> Outcome {
        return run_workflow(workflow, input, std::move(cancel));
      });
  if (!outcome) {
    return run.fail("workflow timed out after " + std::to_string(limit.count()) + "s",
                    "workflow_run", CronErrorKind::TimedOut);
  }
  if (!*outcome) {
    std::string message = outcome->error().text();
    run.record_failure(message);
    run.audit(types::AuditAction::CronJobFailure, cut(message, kAuditOutcomeBytes));
    return std::unexpected(CronError::of(CronErrorKind::Failed, std::move(message)));
  }
  const std::string& output = **outcome;
  return run.deliver_and_succeed(output, output, "ok", false, "workflow_run");
}

// The tool context of a workspace action: the agent's workspace, library, policy and the
// extra variables a hand may pass.
runtime::tools::ToolContext workspace_tool_context(const CronHost& host,
                                                   const types::AgentManifest& manifest,
                                                   const std::filesystem::path& workspace,
                                                   Run& run) {
  runtime::tools::ToolContext context;
  context.agent_id = run.agent_text();
  context.workspace_root = workspace;
  context.library_dir = host.home_dir / "vesk-library";
  context.home_dir = host.home_dir;
  context.substrate = host.memory;
  context.exec_policy = manifest.exec_policy;
  context.process_manager = host.processes();
  context.child_pids = host.child_pids;
  // The list is taken whole or not at all: one entry that is not a string leaves extra_env_names
  // as it was. For example, ["LANG", 3] passes nothing on, not just LANG.
  if (auto it = manifest.metadata.find("hand_allowed_env");
      it != manifest.metadata.end() && it->second.is_array()) {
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
  // Arguments add up while variables override. A contract with args ["build"] and env A=1, run by
  // a job with args ["fast"] and env A=2, B=3, is requested with args ["build", "fast"] and env
  // A=2, B=3. Empty collections leave their key out of the request.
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
  // The job's mode wins, then the contract's, then `oneshot`, so the key is present in every
  // request. The time-out below follows the same order but has no last resort: with neither set,
  // its key is left out.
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
  // The contract is loaded on each call and the action looked up by exact name. An action that the
  // contract does not have is noticed only here, at run time, because validate_action checks just
  // that the name is not blank and not too long.
  auto contract = runtime::tools::load_workspace_action_contract(workspace);
  if (!contract) return std::unexpected(contract.error());
  auto found = contract->actions.find(a.action_name);
  if (found == contract->actions.end()) {
    return std::unexpected("workspace_action: action `" + a.action_name +
                           "` not found in velmiros.toml");
  }
  auto output = runtime::tools::script_run(workspace_action_request(found->second, a), context);
  if (!output) return std::unexpected(output.error());
  // Output that is not JSON is wrapped, so `done` becomes {"raw":"done"} and can then carry the
  // workspace_action member. Valid JSON other than an object, such as [1,2], has no place for that
  // member and is returned without it.
  nlohmann::json result = base::parse_json_or_discarded(*output);
  if (result.is_discarded()) result = nlohmann::json::object({{"raw", *output}});
  if (result.is_object()) {
    result["workspace_action"] = {
        {"contract_path", runtime::tools::contract_path(workspace).string()},
        {"name", a.action_name}};
  }
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, CronError> run_workspace_action(
    const CronHost& host, const CronJob& job, const types::CronAction::WorkspaceAction& a,
    Run& run) {
  run.set_detail("job=" + job.name + ", id=" + base::to_string(job.id) +
                 ", workspace_action=" + a.action_name);
  auto manifest = host.agent_manifest(job.agent_id);
  if (!manifest) {
    // The words "not found" matter to the scheduler: its reassign methods search the stored status
    // for them to decide whether a switched-off job may be switched on again. They survive the
    // 256-byte cut: with a 128-byte action name and a 36-character agent id the message is 210
    // bytes long.
    std::string message = "workspace action `" + a.action_name + "` failed: agent `" +
                          run.agent_text() + "` not found";
    run.record_failure(message);
    return std::unexpected(CronError::of(CronErrorKind::NotFound, std::move(message)));
  }
  if (!manifest->workspace) {
    std::string message =
        "workspace action `" + a.action_name + "` failed: agent has no workspace configured";
    run.record_failure(message);
    return std::unexpected(CronError::of(CronErrorKind::InvalidInput, std::move(message)));
  }
  const std::filesystem::path workspace = *manifest->workspace;
  const auto context = workspace_tool_context(host, *manifest, workspace, run);
  auto output = run_contract_action(workspace, a, context);
  if (!output) return run.fail(output.error(), "workspace_action");
  const std::string trimmed(text::trim_white_space(*output));
  return run.deliver_and_succeed(trimmed, *output, trimmed, true, "workspace_action");
}

std::expected<std::string, CronError> run_learning_aggregate(
    const CronHost& host, const CronJob& job, const types::CronAction::LearningAggregate& a,
    Run& run) {
  run.set_detail("job=" + job.name + ", id=" + base::to_string(job.id) + ", learning_aggregate");
  runtime::LearningAggregateReport report;
  try {
    // The aggregation blocks on the agents' databases; the cron runner's own thread waits for
    // it, and every query in it is bounded.
    report = runtime::offline_learning_aggregate(host.home_dir, a.all_agents,
                                                 base::to_string(job.agent_id));
  } catch (const std::exception& error) {
    // Nothing is recorded, audited or published for a pass that did not complete.
    return std::unexpected(CronError::of(
        CronErrorKind::Failed, "offline learning aggregate join: " + std::string(error.what())));
  }
  // The summary is both the run's result and its audit entry; it is not sent to the job's delivery
  // target. If no text can be made of it, the run still counts as a success and returns `{}`.
  const auto text = learning_aggregate_summary_json(learning_aggregate_summary(report));
  const std::string json = text ? *text : std::string("{}");
  run.record_success();
  run.audit(types::AuditAction::CronJobOutput, cut(json, kAuditOutcomeBytes));
  return json;
}

// The program's output as a message of the agent's session, stamped now.
void append_scheduled_output_to_session(const CronHost& host, const base::Uuid& agent,
                                        std::string_view job_id, std::string_view job_name,
                                        std::string_view program_path, bool json_output,
                                        std::string_view output) {
  host.append_session_message(
      agent, scheduled_output_message(job_id, job_name, program_path, json_output, output,
                                      base::format_rfc3339(std::chrono::system_clock::now())));
}

// A program of the library run for the job's agent; its output delivered, its bundle exported
// after a clean exit.
std::expected<std::string, CronError> run_vesk_program(const CronHost& host, const CronJob& job,
                                                       const types::CronAction::VeskRun& action,
                                                       Run& run, std::stop_token stop) {
  run.set_detail("job=" + job.name + ", id=" + base::to_string(job.id) +
                 ", program=" + action.program_path);
  const auto agent = base::to_string(job.agent_id);
  std::optional<std::string> frame_json;
  if (action.frame) {
    auto framed = frame_json_or_fail(frame_json_text(*action.frame), run.jobs(), job.id);
    if (!framed) return std::unexpected(std::move(framed.error()));
    frame_json = std::move(*framed);
  }
  // There is no within_limit here, unlike for agent turns: the limit and the stop token travel
  // inside the program's description. The token can be moved because nothing below uses it.
  ScheduledProgram program{
      .home = host.home_dir,
      .program_path = action.program_path,
      .cwd = action.cwd,
      .vesk_binary = action.vesk_binary,
      .json_output = action.json_output,
      .frame_json = std::move(frame_json),
      .timeout_secs = action.timeout_secs,
      .agent_id = agent,
      .manifest = host.agent_manifest ? host.agent_manifest(job.agent_id) : std::nullopt,
      .resolve_credential = host.resolve_credential,
      .api_listen = host.api_listen,
      .stop = std::move(stop)};
  auto output = run_scheduled_program(program);
  if (!output) {
    // A setup error is stored on the job without an audit entry or an event; other errors get the
    // full report through fail.
    if (output.error().setup) {
      run.record_failure(output.error().message);
      return std::unexpected(
          CronError::of(CronErrorKind::Failed, std::move(output.error().message)));
    }
    return run.fail(std::move(output.error().message), "vesk_run");
  }
  // The bundle follows the run's writes; nobody waits for it.
  if (host.run_detached) {
    // Captures home and agent by value, since the task can outlast this function and its locals.
    // It is started before delivery, so output that cannot be delivered does not hold back the
    // export.
    host.run_detached(
        [home = host.home_dir, agent] { runtime::run_bundle_export_job(home, agent); });
  }
  const std::string trimmed(text::trim_white_space(*output));
  // The session gets its message before delivery is tried, so the output is passed to the session
  // even when the delivery then fails and the run is recorded as failed. Hosts without
  // append_session_message and the built-in monitor jobs skip this step.
  if (host.append_session_message && !is_builtin_monitor_job(job.name, action.program_path)) {
    append_scheduled_output_to_session(host, job.agent_id, base::to_string(job.id), job.name,
                                       action.program_path, action.json_output, trimmed);
  }
  // Output of only white space trims to an empty string. deliver_cron_output then sends nothing
  // and reports success, so the run succeeds, while the caller still gets the untrimmed output.
  return run.deliver_and_succeed(trimmed, *output, trimmed, true, "vesk_run");
}

}  // namespace

// Runs the job once, whatever its schedule and enabled flag say, as neither is looked at here. The
// run should have been taken first, through due_jobs or cron_job_for_manual_run, because nothing
// on this path moves the due time forward before the action starts. Returns the action's output or
// an error.
std::expected<std::string, CronError> CronService::execute_cron_job(const CronJob& job,
                                                                    std::stop_token stop) {
  Run run(*this, host_, job);
  run.audit(types::AuditAction::CronJobRun, "started");
  using A = types::CronAction;
  if (const auto* a = std::get_if<A::SystemEvent>(&job.action.value)) {
    return run_system_event(host_, job, *a, run);
  }
  if (const auto* a = std::get_if<A::AgentTurn>(&job.action.value)) {
    return run_agent_turn(host_, job, *a, run, stop);
  }
  if (const auto* a = std::get_if<A::WorkflowRun>(&job.action.value)) {
    return run_workflow(host_, job, *a, run, stop);
  }
  if (const auto* a = std::get_if<A::WorkspaceAction>(&job.action.value)) {
    return run_workspace_action(host_, job, *a, run);
  }
  if (const auto* a = std::get_if<A::LearningAggregate>(&job.action.value)) {
    return run_learning_aggregate(host_, job, *a, run);
  }
  // The last kind is taken without a test. std::get throws std::bad_variant_access for anything
  // else, so a new action kind needs its own branch above this line.
  return run_vesk_program(host_, job, std::get<A::VeskRun>(job.action.value), run, stop);
}

namespace {

// The recipient is stored before the send, under the member names `channel` and `recipient` that
// deliver_to_last_channel reads back, so the names must change in both places. The record is
// written whether or not the send succeeds, and a later last-channel delivery of this agent uses
// it.
std::expected<void, CronError> deliver_to_channel(const CronHost& host, const base::Uuid& agent,
                                                  const types::CronDelivery::Channel& c,
                                                  const std::string& output) {
  logger().debug("Cron: delivering to channel", {{"channel", c.channel}, {"to", c.to}});
  // Only a hint for later replies: a failure to store it must not hold up the delivery.
  (void)host.memory->kv().kv_set(agent, "delivery.last_channel",
                                 nlohmann::json{{"channel", c.channel}, {"recipient", c.to}});
  auto sent = host.channel_send(agent, c.channel, c.to, output);
  if (!sent) {
    logger().warn("Cron channel delivery failed",
                  {{"channel", c.channel}, {"to", c.to}, {"error", sent.error().text()}});
    return std::unexpected(delivery_failed("channel delivery failed: " + sent.error().text()));
  }
  logger().info("Cron: delivered to channel", {{"channel", c.channel}, {"to", c.to}});
  return {};
}

// The channel and recipient the agent's last delivery went to, when one is recorded.
std::expected<void, CronError> deliver_to_last_channel(const CronHost& host,
                                                       const base::Uuid& agent,
                                                       const std::string& output) {
  auto record = host.memory->kv().kv_get(agent, "delivery.last_channel");
  // Having nowhere to deliver is a success: a read error, a missing record and a record without
  // both texts each return without sending, so the job is not counted as failed. Only a send that
  // was tried and refused is an error.
  if (!record || !*record) {
    logger().debug("Cron: no last channel found for agent " + base::to_string(agent));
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
  auto sent = host.channel_send(agent, channel, recipient, output);
  if (!sent) {
    logger().warn("Cron last-channel delivery failed",
                  {{"channel", channel}, {"recipient", recipient}, {"error", sent.error().text()}});
    return std::unexpected(delivery_failed("last-channel delivery failed: " + sent.error().text()));
  }
  logger().info("Cron: delivered to last channel",
                {{"channel", channel}, {"recipient", recipient}});
  return {};
}

std::expected<void, CronError> deliver_to_webhook(const CronHost& host, bool reach_loopback,
                                                  const base::Uuid& agent,
                                                  const types::CronDelivery::Webhook& hook,
                                                  const std::string& output) {
  // A webhook's path is often its secret: the line names only where it goes.
  logger().debug("Cron: delivering via webhook", {{"url", base::url_origin_for_log(hook.url)}});
  // The address is one a user or a model chose: it passes the URL gate, and the request goes
  // to exactly the addresses the gate admitted.
  base::UrlGateOptions gate;
  gate.allow_loopback = reach_loopback;
  // The operator's allow list for outbound requests admits the same hosts here as for fetches.
  gate.allowed_hosts = host.webhook_allowed_hosts;
  // Runs at every delivery rather than when the job is added, where validate_delivery looks only
  // at the scheme and the length. A changed allow list or loopback setting thus applies to jobs
  // already stored.
  auto checked = base::check_url(hook.url, gate);
  if (!checked) {
    logger().warn("Cron webhook delivery failed", {{"error", checked.error().message}});
    return std::unexpected(delivery_failed("webhook delivery failed: " + checked.error().message));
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
    logger().warn("Cron webhook delivery failed", {{"error", response.error().message}});
    return std::unexpected(delivery_failed("webhook delivery failed: " + response.error().message));
  }
  // A response handed back by http_request counts as delivered; its status is logged and not
  // tested here.
  logger().debug("Cron webhook delivered",
                 {{"status", static_cast<std::int64_t>(response->status)}});
  return {};
}

}  // namespace

std::expected<void, CronError> CronService::deliver_cron_output(const base::Uuid& agent,
                                                                const types::CronDelivery& delivery,
                                                                const std::string& output) const {
  // Tested before the kind of delivery, so empty output succeeds without sending for every kind. A
  // reply of a single newline from an agent turn is not empty and is sent, since run_agent_turn
  // does not trim what it delivers.
  if (output.empty()) return {};
  using D = types::CronDelivery;
  if (std::holds_alternative<D::None>(delivery.value)) return {};
  if (const auto* c = std::get_if<D::Channel>(&delivery.value)) {
    return deliver_to_channel(host_, agent, *c, output);
  }
  if (std::holds_alternative<D::LastChannel>(delivery.value)) {
    return deliver_to_last_channel(host_, agent, output);
  }
  return deliver_to_webhook(host_, webhooks_reach_loopback(), agent,
                            std::get<D::Webhook>(delivery.value), output);
}

}  // namespace velmiros::kernel
