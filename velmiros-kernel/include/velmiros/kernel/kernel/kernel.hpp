// The one kernel object of the process (`Kernel`), the boot that builds it from a loaded
// configuration (`boot_with_config`), the start of its background services and its shutdown.
//
// The kernel object and its agent table divide the work here, once: the agent side (registry,
// spawn, kill, sessions, drivers) is the `AgentTable` (agents/agent_table.hpp) the kernel owns
// and returns from `agents()`; it reaches the kernel's services only through
// `AgentTableServices`. The kernel adds the event bus, the audit trail, the usage store, the
// approval manager, the model catalog, the supervisor with its shutdown signal and the
// background services.
// Cron, workflows, triggers, hands and skills are services of their own, each in its folder
// (`cron()`, `workflows()`, `triggers()`, `hands()`, `skills()`); each declares beside itself
// the host it needs of the kernel, which kernel/service_hosts.cpp fills.
// Subsystems that are not built yet (peer network) are held as empty registries; nothing here
// acts as if they worked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmiros/base/concurrency/keyed_executor.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/agents/delivery_receipts.hpp"
#include "velmiros/kernel/approvals/approval_manager.hpp"
#include "velmiros/kernel/auth/user_registry.hpp"
#include "velmiros/kernel/background/background_executor.hpp"
#include "velmiros/kernel/config/config_error.hpp"
#include "velmiros/kernel/config/config_reload.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/kernel/heartbeat/heartbeat.hpp"
#include "velmiros/kernel/kernel/channel_adapters.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/kernel/mcp/kernel_mcp.hpp"
#include "velmiros/kernel/pairing/pairing_manager.hpp"
#include "velmiros/kernel/supervisor.hpp"
#include "velmiros/kernel/turn_phases/turn_phase_callback.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/kernel/turn_state/session_compaction.hpp"
#include "velmiros/kernel/turn_state/turn_helpers.hpp"
#include "velmiros/memory/audit/audit_log.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/usage/spend_guard.hpp"
#include "velmiros/memory/usage/usage_store.hpp"
#include "velmiros/runtime/drivers/driver_factory.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/runtime/loop/agent_hooks.hpp"
#include "velmiros/runtime/prompt/shared_text.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::wire {
class PeerNode;
class PeerRegistry;
}  // namespace velmiros::wire
namespace velmiros::runtime {
class StreamEventSender;
struct ToolRunContext;
namespace tools {
class ProcessManager;
}
namespace operator_terminal {
class OperatorTerminalManager;
}
namespace web {
struct WebToolsContext;
}
namespace browser {
class BrowserManager;
}
}  // namespace velmiros::runtime

namespace velmiros::memory {
class TurnWrites;
}  // namespace velmiros::memory

namespace velmiros::runtime::media {
class MediaEngine;
class TtsEngine;
}  // namespace velmiros::runtime::media

namespace velmiros::kernel {

struct CronHost;
struct GatewayHost;
class CronService;
struct HandHost;
class HandService;
class SkillService;
class ExternalA2aAgents;
struct TriggerHost;
class TriggerService;
struct WorkflowHost;
class WorkflowService;
struct UploadRegistry;

// The error of the boot and of kernel operations: a component's error passed through, or a
// failed boot ("Boot failed: <message>").
using KernelFailure = KernelOpError;
// The debug form: `BootFailed("<message>")`, or `Marlquin(<error text>)`.
std::string kernel_failure_debug(const KernelFailure& failure);

// The outcome of a message filed on the turn executor, handed over once: as a reference to the
// executor's own, since a report holds the whole turn result and a by-value argument would be
// one more move of it.
using TurnCompletion = std::function<void(KernelOpResult<TurnReport>&&)>;

// The chain's answer of the boot: which provider drivers made the default driver.
struct DriverChainReport {
  std::vector<std::string> providers;  // in chain order; empty: the no-provider driver
};

class Kernel : public std::enable_shared_from_this<Kernel> {
 public:
  struct Parts;
  explicit Kernel(Parts parts);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  const types::KernelConfig& config() const { return agents_->config(); }
  AgentTable& agents() { return *agents_; }
  const AgentTable& agents() const { return *agents_; }
  const std::shared_ptr<AgentTable>& agent_table() const { return agents_; }
  const std::shared_ptr<memory::MemorySubstrate>& memory() const { return memory_; }
  const std::shared_ptr<EventBus>& event_bus() const { return event_bus_; }
  const std::shared_ptr<memory::AuditLog>& audit_log() const { return audit_log_; }
  const std::shared_ptr<memory::UsageStore>& usage() const { return usage_; }
  ApprovalManager& approvals() { return *approvals_; }
  // The configured users with their roles and chat bindings, built at boot.
  const UserRegistry& users() const { return *users_; }
  // One-time pairing tokens and the paired devices; each newly paired device is stored.
  PairingManager& pairing() { return pairing_; }
  // Fills the paired devices from the database at boot and installs the hook that stores
  // devices from then on; a store that cannot be read is logged and leaves the set empty.
  void restore_paired_devices();
  // What the channel bridge recorded of each agent's outbound messages.
  DeliveryReceipts& delivery_receipts() { return delivery_receipts_; }
  // The chat adapters the channel bridge runs, by name.
  ChannelAdapterMap& channel_adapters() { return channel_adapters_; }
  const ChannelAdapterMap& channel_adapters() const { return channel_adapters_; }
  const std::shared_ptr<Supervisor>& supervisor() const { return supervisor_; }
  BackgroundExecutor& background() { return *background_; }
  // Puts a registered agent's schedule into effect: a proactive agent's conditions become its
  // triggers and its schedule loop starts. A hand activated through the API needs it, since
  // the loops of the agents present at boot were started before that hand's agent existed.
  void start_agent_schedule(const AgentId& id);
  const runtime::SharedLlmDriver& default_driver() const { return default_driver_; }
  const DriverChainReport& driver_chain() const { return driver_chain_; }
  const std::shared_ptr<runtime::LlmDriverFactory>& driver_factory() const { return factory_; }
  const std::shared_ptr<runtime::ModelCatalog>& model_catalog() const { return catalog_; }
  TurnPhaseTable& turn_phases() { return turn_phases_; }
  HealthNotifyGate& health_gate() { return health_gate_; }
  base::TimePoint booted_at() const { return booted_at_; }
  // When the kernel was made, on the monotonic clock (uptime).
  std::chrono::steady_clock::time_point start_instant() const { return start_instant_; }
  // The operator terminal; null when `[terminal].enabled` was false at boot.
  const std::shared_ptr<runtime::operator_terminal::OperatorTerminalManager>& operator_terminal()
      const {
    return operator_terminal_;
  }

  // --- Cron jobs, triggers and workflows ---
  // The job store, the tick, job runs and the handle's cron operations.
  CronService& cron() { return *cron_; }
  const CronService& cron() const { return *cron_; }
  // The agents' event triggers and their registration.
  TriggerService& triggers() { return *triggers_; }
  // The workflow definitions and runs, whole runs by id, and the definition files.
  WorkflowService& workflows() { return *workflows_; }
  // The agents of other systems discovered over the agent-to-agent protocol.
  ExternalA2aAgents& external_a2a_agents() { return *external_a2a_agents_; }
  // The manager of the long-running children that tools start (script daemons).
  const std::shared_ptr<runtime::tools::ProcessManager>& process_manager() const {
    return processes_;
  }

  // The process id of the gateway child, when one runs; the shutdown stops its process group.
  void set_gateway_pid(std::optional<std::int32_t> pid);
  // What the WhatsApp gateway's set-up and supervision reach of the kernel: its configuration,
  // the gateway's process id and the supervisor.
  GatewayHost gateway_host();

  // Starts the agents' schedule loops, the heartbeat monitor, the cron tick, usage retention
  // and memory consolidation. Once per process, after the boot.
  void start_background_agents();
  // The peer network's node and its registry of remote nodes, once the node has started;
  // null before and without one.
  std::shared_ptr<wire::PeerNode> peer_node() const;
  std::shared_ptr<wire::PeerRegistry> peer_registry() const;
  // Stops the gateway child, raises the shutdown signal, suspends and stores every agent, and
  // stops every background thread (each ends within one wait, so this returns promptly).
  void shutdown();
  // The number of background service threads alive now (schedule loops not included).
  std::size_t service_thread_count() const;

  TurnTables& turn_tables() { return turn_tables_; }
  // The handlers code in this process registers on the steps of every agent's turns; both turn
  // loops fire their events through it.
  runtime::HookRegistry& hooks() { return hooks_; }
  // The turn's efficient mode into the manifest's metadata, with the live adaptive eco settings.
  void resolve_efficient_mode(types::AgentManifest& manifest, std::string_view message,
                              const std::optional<types::OrchestrationContext>& context,
                              const AgentId& agent);
  // Replaced by a configuration reload; the next turn uses the new settings.
  void replace_adaptive_eco(types::AdaptiveEcoConfig settings);
  types::AdaptiveEcoConfig adaptive_eco_snapshot() const;

  // The global spending limits every turn's budget check applies: the boot configuration's
  // `[budget]` until the API replaces them; a change lasts until the process ends.
  types::BudgetConfig global_budget() const;
  void replace_global_budget(types::BudgetConfig budget);

  // Re-reads config.toml and applies what can change while running (the configuration
  // reload); the error texts are those of the reload.
  std::expected<ReloadPlan, ConfigError> reload_config();
  // The live local-voice settings read again from config.toml, nothing else of the file.
  std::expected<void, ConfigError> reload_local_voice();

  // A copy of the live local-voice settings, which a reload of the section replaces; the copy
  // does not follow later reloads.
  types::LocalVoiceConfig local_voice_config() const;
  // The media engine made at boot from the `media` and `local_voice` sections; never rebuilt.
  std::shared_ptr<const runtime::media::MediaEngine> media_engine() const { return media_engine_; }
  // The text-to-speech engine made right after it from the `tts` section.
  std::shared_ptr<const runtime::media::TtsEngine> tts_engine() const { return tts_engine_; }
  // The uploads the HTTP server keeps: the media tools read an agent's own uploads from it.
  void attach_uploads(std::shared_ptr<UploadRegistry> uploads);
  // True for the uploads the calling agent made; none without a caller.
  std::function<bool(std::string_view)> may_read_upload_of(
      const std::optional<AgentId>& caller) const;
  void replace_local_voice(types::LocalVoiceConfig settings);
  void update_local_voice(const std::function<void(types::LocalVoiceConfig&)>& change);
  // The web tools rebuilt from a reloaded `web` section (a fresh cache with them), and the
  // browser's URL exemptions from its `ssrf_allowed_hosts`; calls that run keep what they had.
  void replace_web_config(const types::WebConfig& web);
  // The configuration of the last reload that applied hot changes; none before the first.
  std::shared_ptr<const types::KernelConfig> reloaded_config() const;
  void record_reloaded_config(std::shared_ptr<const types::KernelConfig> config);

  // Internal probe agents: merges each probe family into one member, then removes members no
  // cron job uses. Only agents the system created as probes (marked) are touched.
  std::size_t consolidate_probe_agents();
  std::size_t gc_probe_agents();

  // One background turn of the agent on the prompt; its failure is logged, never thrown.
  std::shared_future<void> send_background_tick(const AgentId& agent, std::string prompt);

  // --- Messages ---
  // One message to one agent, run to its end: the agent's turns run one at a time in arrival
  // order (streaming ones included), the hourly token quota is asked, the module chooses the
  // runtime, and the outcome is recorded (usage, registry, audit, reply event).
  KernelOpResult<TurnReport> dispatch_agent_message(const AgentId& id, MessageRequest request);
  // The short forms of the dispatch for callers that have only a text (and the blocks a chat
  // platform delivered, or a handle and sender of their own); every other input is left at
  // its default. Without a handle of the caller's the turn's tools get the kernel's own.
  KernelOpResult<TurnReport> send_message(const AgentId& id, std::string message);
  KernelOpResult<TurnReport> send_message_with_blocks(const AgentId& id, std::string message,
                                                      std::vector<types::ContentBlock> blocks);
  KernelOpResult<TurnReport> send_message_with_handle(const AgentId& id, std::string message,
                                                      runtime::SharedKernelHandle kernel_handle,
                                                      std::optional<std::string> sender_id,
                                                      std::optional<std::string> sender_name);
  // The same turn with the caller's streaming loop in place of the non-streaming one.
  KernelOpResult<TurnReport> send_message_streaming(const AgentId& id, MessageRequest request,
                                                    TurnLoop streaming_loop);
  // The same turn through the runtime's streaming loop, its events sent to `events`.
  KernelOpResult<TurnReport> send_message_streaming(const AgentId& id, MessageRequest request,
                                                    runtime::StreamEventSender events);
  // Files one message on the kernel's turn executor, which runs each agent's turns one after
  // another in filing order and different agents' turns side by side, so that no caller's
  // thread waits for a turn. `done` gets the turn's outcome on the executor's thread, or the
  // ShuttingDown error when the kernel stops before the turn began. Refused at once when the
  // agent already holds `kTurnQueueLimit` messages or the kernel is stopping.
  std::expected<void, TurnRefusal> submit_agent_message(const AgentId& id, MessageRequest request,
                                                        TurnCompletion done);
  // The same, the turn run through the runtime's streaming loop with its events sent to
  // `events`; the channel closes before `done` runs.
  std::expected<void, TurnRefusal> submit_agent_message_streaming(const AgentId& id,
                                                                  MessageRequest request,
                                                                  runtime::StreamEventSender events,
                                                                  TurnCompletion done);
  // Files any other work on the agent's lane of the turn executor (it runs after the agent's
  // earlier turns and before its later ones); `refused` runs instead when the kernel stops
  // before the work began.
  std::expected<void, TurnRefusal> submit_agent_work(const AgentId& id,
                                                     std::function<void(std::stop_token)> work,
                                                     std::function<void()> refused);
  // Refuses every filed turn that has not begun, gives the running ones up to `grace` to end,
  // then stops them and waits up to `after_stop` more. Later submissions are refused. The
  // shutdown calls it too; calling it first lets the API write the running turns' replies.
  void stop_turns(std::chrono::milliseconds grace, std::chrono::milliseconds after_stop);
  // Compacts the agent's session while no turn of the agent runs, so a compaction never
  // overwrites messages a turn saved meanwhile. The report text, or the error text.
  std::expected<std::string, CompactionError> compact_agent_session(const AgentId& id);
  // Installs the tool dispatch every later turn uses.
  void set_tool_dispatch(std::shared_ptr<const runtime::ToolDispatch> dispatch);
  // Installs the built-in tools: each call runs in the calling agent's workspace under its
  // exec policy, with the kernel's memory, processes and approval policy. Boot calls it.
  void install_builtin_tool_dispatch();
  KernelTurnState& turn_state() { return *turn_state_; }

  // --- Credentials ---
  // The source of a credential's value (see `CredentialResolver::source_label`).
  std::optional<std::string> credential_source_label(std::string_view key) const;
  // The encrypted vault's store (a vault is created on the first store when none exists) and
  // removal; a failure is logged at DEBUG and the caller learns nothing.
  void store_credential(std::string_view key, std::string_view value);
  void delete_credential(std::string_view key);
  // The credential chain: vault, `.env`, process environment.
  std::optional<std::string> resolve_credential(std::string_view key) const;
  const std::shared_ptr<const CredentialResolver>& credentials() const { return credentials_; }

  // --- MCP servers and integrations ---
  const std::shared_ptr<KernelMcp>& mcp() const { return mcp_; }
  // Reconnects, in the background, every MCP server whose environment list names `key`
  // (after its value changed).
  void reconnect_mcp_after_credential_change(std::string key);

  // --- Skills ---
  // The shared skill registry, the turns' snapshots of it and what they read of it.
  SkillService& skills() { return *skills_; }
  const SkillService& skills() const { return *skills_; }

  // --- Sessions, skills, MCP servers and tool views of one agent ---
  // The agent's stored sessions, newest first, each marked `active` when it is the current one.
  KernelOpResult<std::vector<nlohmann::json>> agent_session_summaries(const AgentId& id) const;

  // --- Hands ---
  // The hand registry, activation and deactivation with the hands' agents, the state file.
  HandService& hands() const { return *hands_; }
  // The agents' browser sessions; none before the tool dispatch is installed.
  const std::shared_ptr<runtime::browser::BrowserManager>& browser_manager() const {
    return browser_;
  }

  // --- The served MCP endpoint ---
  // The built-in tools that run outside an agent's turn, then the tools of the enabled skills,
  // then the connected MCP servers' tools.
  std::vector<types::ToolDefinition> served_tool_definitions() const;
  // Runs one tool through the dispatcher on behalf of no agent: commands denied, no workspace,
  // the tool's time limit around the call. The output text and the error flag.
  std::pair<std::string, bool> run_served_tool(const std::string& name,
                                               const nlohmann::json& arguments);
  // The tools of every connected MCP server, as offered to agents.
  std::vector<types::ToolDefinition> mcp_tool_definitions() const;
  // The names of the MCP servers the kernel manages, in list order.
  std::vector<std::string> mcp_server_names() const;
  // The tools the agent's next turn offers its model (none while no tool dispatch is
  // installed); nothing for an agent that is not registered.
  std::optional<std::vector<types::ToolDefinition>> effective_llm_tool_definitions(
      const AgentId& id) const;
  // The same from the summaries of a turn's own skill snapshot.
  std::optional<std::vector<types::ToolDefinition>> effective_llm_tool_definitions(
      const AgentId& id, std::shared_ptr<const std::vector<SkillSummary>> skills) const;
  // The same as a shared list: kept while the agent's tool settings, the skills' summaries
  // (those of the shared registry) and the MCP servers' tools stay as they were.
  std::optional<runtime::ToolList> turn_tool_list(
      const AgentId& id, std::shared_ptr<const std::vector<SkillSummary>> skills) const;
  // Checks every name against the skill registry, then replaces the agent's assigned skills.
  KernelOpResult<void> set_agent_skills(const AgentId& id, std::vector<std::string> skills);
  // Checks every name against the MCP servers the host knows now, then replaces the agent's.
  KernelOpResult<void> set_agent_mcp_servers(const AgentId& id, std::vector<std::string> servers);
  // The agent's session reset and the deletion of its whole history, each run while no turn of
  // the agent runs: a running turn is waited for (as long as a message would wait), so that
  // every save of the turn comes before the deletion and none brings deleted history back.
  KernelOpResult<void> reset_agent_session(const AgentId& id);
  KernelOpResult<void> clear_agent_history(const AgentId& id);
  // Deletes one stored session. A session of an agent is deleted while no turn of the agent
  // runs, so a running turn's last save cannot bring it back.
  KernelOpResult<void> delete_session(const base::Uuid& session_id);

 private:
  // The steps of run_llm_turn (turns/llm_turn.cpp).
  friend class LlmTurn;
  friend std::expected<std::shared_ptr<Kernel>, KernelFailure> boot_with_config(
      types::KernelConfig config);
  void restore_persisted_agents();
  // An agent a hand runs: its id parses, it carries a "hand:" tag (which only a hand's
  // activation gives) and an active instance of the hand is linked to it. Such an agent's tool
  // approvals and one-time grants are given at once.
  bool is_hand_agent(std::string_view agent_id) const;
  // What the dispatcher is given for one call of the caller (none: on behalf of no agent).
  runtime::ToolRunContext tool_run_context(const std::optional<AgentId>& caller);
  // A proactive schedule's conditions registered as the agent's triggers, then the agent's
  // schedule loop started (a reactive schedule starts none).
  void register_proactive_triggers(const AgentId& id, const std::string& name,
                                   const types::ScheduleMode& schedule);
  void spawn_default_assistant();
  // Warns of each routing model of a registered agent that the model catalog does not know.
  void warn_unknown_routing_models() const;
  void run_heartbeat_monitor(std::stop_token stop);
  void run_usage_retention(std::stop_token stop);
  void run_memory_consolidation(std::stop_token stop, std::uint64_t hours);
  // Once after start: each keyless local server of the catalog is asked for its models.
  void probe_local_providers(const std::stop_token& stop);
  void start_service(std::function<void(std::stop_token)> body);
  void stop_services();
  void join_finished_ticks();
  void start_turn_executor();
  // Files a turn on the agent's lane; `events` for a streamed one.
  std::expected<void, TurnRefusal> file_turn(const AgentId& id, MessageRequest request,
                                             std::optional<runtime::StreamEventSender> events,
                                             TurnCompletion done);
  // `events`: the stream of a streaming caller, none otherwise.
  KernelOpResult<TurnReport> deliver(const AgentId& id, MessageRequest request,
                                     const TurnLoop& loop,
                                     const runtime::StreamEventSender* events);
  // How an LLM turn records its outcome: `rows` among the turn's rows in its write transaction
  // (it may run on another turn's thread, see memory::TurnWrites::write_together), `after` on the
  // turn's own thread once that transaction has ended, with its outcome.
  struct TurnClose {
    std::function<void(const TurnReport&)> rows;
    std::function<KernelResult<void>(const TurnReport&, const memory::MemoryResult<void>&)> after;
  };
  // `writes`: the turn's write transaction, written once the loop has ended; `close` records the
  // outcome, before the turn's steps that may wait (compaction, telemetry). `manifest`: the
  // entry's, taken over as the turn's working copy; the turn reads no other.
  KernelOpResult<TurnReport> run_llm_turn(const AgentEntry& entry, types::AgentManifest&& manifest,
                                          const AgentId& owner, MessageRequest& request,
                                          const TurnLoop& loop,
                                          const runtime::StreamEventSender* events,
                                          memory::TurnWrites& writes, const TurnClose& close);
  // The steps of deliver (turns/message_dispatch.cpp).
  KernelResult<void> check_turn_quota(const AgentId& id, const AgentId& owner,
                                      const MessageRequest& request);
  KernelOpResult<TurnReport> run_module_turn(
      const AgentEntry& entry, const MessageRequest& request,
      const runtime::StreamEventSender* events,
      std::shared_ptr<memory::ConversationRunHandle>& module_run);
  // Both write their audit entry in `writes` and commit it before anything is published.
  // Which turn failed: a plain one, a streamed model turn, or a streamed non-model agent.
  enum class FailedTurn { Plain, StreamedModel, StreamedModule };
  void record_turn_failure(const AgentId& id, const KernelOpError& error,
                           const std::shared_ptr<memory::ConversationRunHandle>& module_run,
                           FailedTurn turn, memory::TurnWrites& writes);
  // A failed commit of the turn's writes is returned (the turn then counts as failed).
  KernelResult<void> record_turn_success(
      const AgentEntry& entry, const AgentId& owner,
      const std::optional<types::OrchestrationContext>& orchestration,
      const runtime::AgentLoopResult& result,
      const std::shared_ptr<memory::ConversationRunHandle>& module_run, memory::TurnWrites& writes);
  // Its two halves: the audit entry among the turn's rows, and what follows the commit.
  void record_turn_success_rows(const AgentEntry& entry, const runtime::AgentLoopResult& result);
  KernelResult<void> finish_turn_success(
      const AgentEntry& entry, const AgentId& owner,
      const std::optional<types::OrchestrationContext>& orchestration,
      const runtime::AgentLoopResult& result,
      const std::shared_ptr<memory::ConversationRunHandle>& module_run,
      const memory::MemoryResult<void>& committed);
  std::shared_ptr<memory::ConversationRunHandle> begin_module_run(const AgentEntry& entry,
                                                                  const MessageRequest& request);
  void record_quota_block(const AgentEntry& entry, const MessageRequest& request,
                          std::string_view source, std::string_view detail);
  CompactionHost compaction_host();
  // What the services below the kernel object reach of it (kernel/service_hosts.cpp).
  CronHost cron_host();
  WorkflowHost workflow_host();
  HandHost hand_host();
  TriggerHost trigger_host();
  // Holds the agent's turn lock, in line with the agent's queued turns.
  std::expected<base::FifoMutex::Guard, KernelError> lock_agent_turns(const AgentId& id);

  std::shared_ptr<memory::MemorySubstrate> memory_;
  std::shared_ptr<Supervisor> supervisor_;
  std::unique_ptr<BackgroundExecutor> background_;
  std::shared_ptr<EventBus> event_bus_;
  std::shared_ptr<memory::AuditLog> audit_log_;
  std::shared_ptr<memory::UsageStore> usage_;
  std::unique_ptr<ApprovalManager> approvals_;
  std::shared_ptr<const UserRegistry> users_;
  PairingManager pairing_;
  DeliveryReceipts delivery_receipts_;
  ChannelAdapterMap channel_adapters_;
  std::shared_ptr<runtime::LlmDriverFactory> factory_;
  runtime::SharedLlmDriver default_driver_;
  DriverChainReport driver_chain_;
  std::shared_ptr<runtime::ModelCatalog> catalog_;
  std::shared_ptr<const CredentialResolver> credentials_;
  std::shared_ptr<KernelMcp> mcp_;
  std::unique_ptr<SkillService> skills_;
  std::unique_ptr<HandService> hands_;
  TurnPhaseTable turn_phases_;
  TurnTables turn_tables_;
  runtime::HookRegistry hooks_;
  std::unique_ptr<EfficientModeState> efficient_modes_;
  mutable std::shared_mutex adaptive_mutex_;
  types::AdaptiveEcoConfig adaptive_eco_;
  mutable std::shared_mutex budget_mutex_;
  types::BudgetConfig global_budget_;
  mutable std::shared_mutex local_voice_mutex_;
  types::LocalVoiceConfig local_voice_;
  std::shared_ptr<const runtime::media::MediaEngine> media_engine_;
  std::shared_ptr<const runtime::media::TtsEngine> tts_engine_;
  mutable std::mutex uploads_mutex_;
  std::weak_ptr<UploadRegistry> uploads_;
  mutable std::shared_mutex reloaded_mutex_;
  std::shared_ptr<const types::KernelConfig> reloaded_config_;
  HealthNotifyGate health_gate_{300};
  base::TimePoint booted_at_{};
  const std::chrono::steady_clock::time_point start_instant_ = std::chrono::steady_clock::now();
  std::unique_ptr<CronService> cron_;
  std::unique_ptr<TriggerService> triggers_;
  std::unique_ptr<WorkflowService> workflows_;
  std::shared_ptr<ExternalA2aAgents> external_a2a_agents_;
  std::shared_ptr<runtime::tools::ProcessManager> processes_;
  std::shared_ptr<runtime::operator_terminal::OperatorTerminalManager> operator_terminal_;
  void start_peer_node(std::stop_token stop);
  mutable std::mutex peer_mutex_;  // the two peer slots, each filled once
  std::shared_ptr<wire::PeerNode> peer_node_;
  std::shared_ptr<wire::PeerRegistry> peer_registry_;
  mutable std::mutex web_tools_mutex_;
  std::shared_ptr<const runtime::web::WebToolsContext> web_tools_;
  // The agents' browser sessions, for the kernel's lifetime.
  std::shared_ptr<runtime::browser::BrowserManager> browser_;
  std::mutex gateway_mutex_;
  std::optional<std::int32_t> gateway_pid_;

  mutable std::mutex services_mutex_;
  std::vector<std::jthread> services_;
  std::shared_ptr<std::atomic<std::size_t>> live_services_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  bool background_started_ = false;
  std::mutex ticks_mutex_;
  struct Tick {
    std::shared_future<void> done;
    std::jthread thread;
  };
  std::vector<Tick> ticks_;
  std::unique_ptr<KernelTurnState> turn_state_ = std::make_unique<KernelTurnState>();
  std::shared_ptr<memory::SpendGuard> spend_guard_;
  // Stopped first in the destructor: a running turn ends before the agent side goes.
  std::unique_ptr<base::KeyedExecutor> turn_executor_;

  // Last: destroyed first, so no agent operation outlives the services it calls.
  std::shared_ptr<AgentTable> agents_;
};

// What the boot builds before the kernel object exists.
struct Kernel::Parts {
  types::KernelConfig config;
  std::shared_ptr<memory::MemorySubstrate> memory;
  std::function<std::optional<std::string>(std::string_view)> resolve_credential;
  std::shared_ptr<const CredentialResolver> credentials;  // may be null
  std::shared_ptr<KernelMcp> mcp;                         // may be null: no MCP servers
  std::shared_ptr<runtime::LlmDriverFactory> factory;
  runtime::SharedLlmDriver default_driver;
  DriverChainReport driver_chain;
  std::shared_ptr<runtime::ModelCatalog> catalog;
  // Built by the boot before the model catalog, each telling its lines there.
  std::shared_ptr<const UserRegistry> users;
  ConversationTelemetrySlot::State telemetry;
};

// Environment overrides, normalisation, the mode banner, configuration warnings, the data
// directory, the memory substrate, the credential chain, the driver chain, the services, the
// restored agents (merged with their `agent.toml`) and a default assistant when none exists.
// Only a data directory that cannot be created and a database that cannot be opened fail it.
std::expected<std::shared_ptr<Kernel>, KernelFailure> boot_with_config(types::KernelConfig config);

// The manifest metadata key that marks an agent the system created as an internal probe.
inline constexpr std::string_view kInternalProbeMarker = "internal_probe";
// The probe family of a name ("allowlist-probe", "offline-cron", "allow-ir-off"), by prefix.
std::optional<std::string> probe_family(std::string_view name);
// True when the agent is marked as a probe and its name is of a probe family.
bool is_internal_probe(const AgentEntry& entry);
// Removes `<home>/agents/<name>` when it is a real directory; names that could leave the folder
// are refused.
void remove_agent_workspace_dir(const std::filesystem::path& home, std::string_view name);

// The LLM driver chain of the boot: the primary provider, else the first provider whose key
// variable is set, then the fallback providers; the no-provider driver when none builds. May
// replace the configuration's default model by the detected one.
struct DriverChain {
  runtime::SharedLlmDriver driver;
  DriverChainReport report;
};
DriverChain build_driver_chain(types::KernelConfig& config, runtime::LlmDriverFactory& factory,
                               const CredentialResolver& credentials,
                               const runtime::EnvLookup& env);

// The provider of the first key variable, in a fixed order of preference, that is set to a
// non-empty valid UTF-8 value (not trimmed), with its default model; the key itself stays in
// the variable, which the driver reads.
struct DetectedProvider {
  std::string provider;
  std::string model;
  std::string api_key_env;
};
std::optional<DetectedProvider> detect_provider_from_env(const runtime::EnvLookup& env);

// The stored manifest reconciled with the one read from `agent.toml`: structural fields from
// disk, the fields the dashboard edits from the store.
bool manifests_differ(const types::AgentManifest& disk, const types::AgentManifest& stored);
types::AgentManifest merge_disk_manifest(const types::AgentManifest& disk,
                                         const types::AgentManifest& stored);

}  // namespace velmiros::kernel
