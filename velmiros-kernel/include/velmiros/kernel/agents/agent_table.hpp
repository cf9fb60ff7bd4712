// The agent table (`AgentTable`), the agent side of the kernel that the kernel object owns
// (kernel/kernel.hpp says how the two divide the work): the registry with the tables kept per
// agent (capability grants, quota windows, orchestration contexts, mid-turn channels, running
// turns, pool workers), and the operations that change agents: spawn, kill, sessions, settings,
// manifest update, mission enablement, child spawn, delegation and event publication.
//
// Services of subsystems that are not part of this library (the event bus, the trigger engine,
// cron, background loops, the audit trail, the message dispatch) are reached through
// `AgentTableServices`; a service left empty does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/concurrency/bounded_channel.hpp"
#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/agents/agent_tools.hpp"
#include "velmiros/kernel/approval_error.hpp"
#include "velmiros/kernel/cron_error.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/runtime/drivers/driver_factory.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/llm/embedding_driver.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/runtime/tools/process/child_pid_registry.hpp"
#include "velmiros/types/agents/signed_manifest.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/events/event_payload.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"
#include "velmiros/types/tools/capability.hpp"

namespace velmiros::runtime::operator_terminal {
class OperatorTerminalManager;
}

namespace velmiros::kernel {

// One event trigger that matched: who wakes, with what text, inside which orchestration.
struct TriggerMatch {
  std::optional<types::OrchestrationContext> context;
  std::string message;
  AgentId agent;
};

// What the kernel publishes: the payload with its source and its target (none: broadcast).
struct KernelEvent {
  AgentId source;
  std::optional<AgentId> target;
  types::EventPayload payload;
  // The trigger whose wake-up turn raised the event, which does not fire on it: that turn's
  // own graph writes would otherwise wake it again, turn after turn.
  std::optional<base::Uuid> wake_trigger;
  // How many trigger wake-ups led to the turn that raised it; an event written after that
  // turn's dispatch returned (its deferred graph writes) still counts its chain.
  std::uint32_t trigger_depth = 0;
};

struct AgentTableServices {
  // Takes the event, whose payload goes on to the bus without a copy.
  std::function<void(KernelEvent&&)> publish_event;
  std::function<std::vector<TriggerMatch>(const KernelEvent&, std::optional<std::uint64_t>)>
      evaluate_triggers;
  // A proactive condition text and its prompt; the engine parses the condition.
  std::function<void(const AgentId&, const std::string& condition, const std::string& prompt)>
      register_trigger;
  std::function<void(const AgentId&)> remove_agent_triggers;
  std::function<void(const AgentId&)> remove_agent_channel;
  std::function<void(const AgentId&)> stop_background_loop;
  // Lets go of what the kernel's turns kept of a killed agent (its turn lock, the messages of
  // its session).
  std::function<void(const AgentId&, const base::Uuid& session)> forget_turn_state;
  // Starts the schedule's loop (and triggers) again after a manifest update.
  std::function<void(const AgentId&, const std::string& name, const types::ScheduleMode&)>
      register_proactive_triggers;
  // Aborts the scheduled task of the agent.
  std::function<void(const AgentId&)> abort_agent_task;
  // Removes the agent's cron jobs and persists the job file when any went.
  std::function<std::expected<void, CronError>(const AgentId&)> remove_cron_jobs;
  // The kernel handle's cron operations (the calling agent's id as text).
  std::function<std::expected<std::string, CronError>(const std::string&, const nlohmann::json&)>
      cron_create;
  std::function<std::expected<std::vector<nlohmann::json>, CronError>(const std::string&)>
      cron_list;
  std::function<std::expected<void, CronError>(const std::string&)> cron_cancel;
  // Sends a text on a running chat adapter (channel, recipient, text, thread); the report text
  // or the adapter's error (NotFound when no adapter of the name runs). The names of the
  // running adapters.
  std::function<std::expected<std::string, channels::ChannelError>(
      const std::string&, const std::string&, const std::string&, std::optional<std::string>)>
      channel_send;
  // Sends an image, a file by URL or a file's bytes the same way.
  std::function<std::expected<void, channels::ChannelError>(
      const std::string&, const std::string&, channels::ChannelContent, std::optional<std::string>)>
      channel_send_content;
  // The recipient a channel's settings name when a tool names none.
  std::function<std::optional<std::string>(const std::string&)> channel_default_recipient;
  std::function<std::vector<std::string>()> channel_adapter_names;
  // The agents of other systems the agent-to-agent client discovered: (card name, card URL) of
  // each, and the card URL of the one a name names.
  std::function<std::vector<std::pair<std::string, std::string>>()> list_a2a_agents;
  std::function<std::optional<std::string>(const std::string&)> a2a_agent_url;
  // The kernel handle's hand operations ("list", "install", "activate", "status",
  // "deactivate") with their arguments; the reply record or the error the handle hands on.
  std::function<runtime::HandleResult<nlohmann::json>(std::string_view operation,
                                                      const nlohmann::json& arguments)>
      hands;
  std::function<void(std::string agent, std::string action, std::string detail,
                     std::string outcome)>
      audit;
  std::function<void(std::vector<memory::PersistedInferControlPlane>)> teardown_infer_sessions;
  // A full turn of the agent; the reply text or the error. Stopping the token abandons it.
  std::function<KernelOpResult<std::string>(const AgentId&, const std::string& message,
                                            std::optional<types::OrchestrationContext>,
                                            std::stop_token)>
      dispatch_message;
  // The approval policy in force; unset: the configuration's list, compared exactly.
  std::function<bool(std::string_view tool_name)> requires_approval;
  // Files a tool call for a human decision and waits for it: true when approved. Unset: no
  // approval channel, an error.
  std::function<runtime::HandleResult<bool>(std::string agent_id, std::string tool_name,
                                            std::string summary)>
      request_approval;
  // The "Allow once" prompt for a tool outside the agent's list: whether it was allowed, and
  // for the rest of the turn. Unset: refused.
  std::function<runtime::ToolGrantDecision(std::string agent_id, std::string tool_name,
                                           std::string tool_use_id, std::string summary)>
      grant_tool_once;
  // A question to the operator, waited for up to its time-out: the answer, or why there is none.
  std::function<std::expected<std::string, ApprovalError>(
      std::string agent_id, std::string question, std::optional<std::vector<std::string>> options,
      std::uint64_t timeout_secs)>
      ask_operator;
  // The operator terminal; null when `[terminal].enabled` was false at boot.
  std::shared_ptr<runtime::operator_terminal::OperatorTerminalManager> operator_terminal;
};

// The hourly token window of an agent.
struct AgentQuota {
  types::ResourceQuota quota;
  std::uint64_t tokens = 0;
  std::uint64_t tool_calls = 0;
  std::chrono::steady_clock::time_point window_start{};
};

// Adds a turn's tokens and tool calls to the window, first starting a new one (both counts back
// to 0) when `now` is an hour or more past its start: a turn that ends after the hour is over
// counts in the next hour, not in one that has already run out.
void charge_window_tokens(AgentQuota& quota, std::uint64_t tokens, std::uint64_t tool_calls,
                          std::chrono::steady_clock::time_point now);

using runtime::AgentInfo;
using runtime::DelegateOptions;
using runtime::DelegationStrategy;

AgentInfo agent_info(const AgentEntry& entry);
// The row the agents table keeps of a registry entry.
memory::StoredAgent stored_form(const AgentEntry& entry);
// The prompt a proactive agent's trigger wakes it with when its condition matched.
std::string proactive_prompt(const std::string& condition, const std::string& name);

// The capabilities a manifest grants (its own table, or its profile's when it grants no tools).
std::vector<types::Capability> derive_manifest_capabilities(const types::AgentManifest& manifest);
// Checks a signed manifest envelope and returns its manifest text; every failure is a Config
// error ("Invalid signed manifest JSON: ...", "Manifest signature verification failed: ...").
KernelOpResult<std::string> verify_agent_manifest_signature(
    std::string_view json_text, types::TrustedSignerKeys trusted_signers = {});

// Completes the exec policy from the shell capabilities.
void merge_shell_capabilities(types::AgentManifest& manifest);

class AgentTable : public std::enable_shared_from_this<AgentTable> {
 public:
  struct Options {
    types::KernelConfig config;
    std::shared_ptr<memory::MemorySubstrate> memory;
    AgentTableServices services;
    std::shared_ptr<runtime::ModelCatalog> catalog;              // may be null
    std::shared_ptr<const runtime::EmbeddingDriver> embeddings;  // may be null
    std::shared_ptr<runtime::LlmDriverFactory> drivers;          // may be null
    runtime::SharedLlmDriver boot_driver;                        // may be null
    // The credential chain (vault, dotenv, environment); none: the process environment.
    std::function<std::optional<std::string>(std::string_view)> resolve_credential;
  };
  explicit AgentTable(Options options);
  ~AgentTable();
  AgentTable(const AgentTable&) = delete;
  AgentTable& operator=(const AgentTable&) = delete;

  AgentRegistry& registry() { return registry_; }
  const AgentRegistry& registry() const { return registry_; }
  const types::KernelConfig& config() const { return config_; }
  const std::filesystem::path& home() const { return config_.home_dir; }

  // The default model in force: the reload's override, else the configuration's.
  types::DefaultModelConfig current_default_model() const;
  void set_default_model_override(types::DefaultModelConfig model);
  void replace_runtime_limits(types::RuntimeLimitsConfig limits);
  std::optional<std::uint64_t> orchestration_default_budget_ms() const;
  // A copy of the runtime limits in force.
  types::RuntimeLimitsConfig runtime_limits() const;
  // Runs `read` on the model catalog (null when the kernel holds none) under the catalog's
  // reader lock, held only while `read` runs; what `read` returns must not point into it.
  template <class Read>
  decltype(auto) read_model_catalog(Read&& read) const {
    std::shared_lock lock(catalog_mutex_);
    const runtime::ModelCatalog* catalog = catalog_.get();
    return std::forward<Read>(read)(catalog);
  }
  // The same under the writer lock, for changes of the catalog.
  template <class Write>
  decltype(auto) write_model_catalog(Write&& write) {
    std::unique_lock lock(catalog_mutex_);
    // No reader fills the kept entries again before the write is done.
    kept_catalog_models_.clear();
    return std::forward<Write>(write)(catalog_.get());
  }
  // A copy of the catalog's entry that find_catalog_model finds for `name`; null when the kernel
  // holds no catalog or the catalog lacks the name. Kept per name until the catalog is next
  // written: every turn asks for its model's prices and context window, and a look-up walks
  // the whole catalog.
  std::shared_ptr<const runtime::ModelCatalogEntry> catalog_model(std::string_view name) const;

  const std::shared_ptr<memory::MemorySubstrate>& memory() const { return memory_; }
  const std::shared_ptr<runtime::tools::ChildPidRegistry>& child_processes() const {
    return child_processes_;
  }
  // A handle for tools; bound to the agent whose turn holds it, or unbound for the kernel's
  // own code. A bound handle acts as its agent whatever agent text its caller passes. The
  // handle of a trigger's wake-up turn names that trigger on every event it publishes.
  runtime::SharedKernelHandle handle_for(std::optional<AgentId> caller,
                                         std::optional<base::Uuid> wake_trigger = std::nullopt);

  // True when the approval policy asks a human before the tool runs.
  bool requires_approval(std::string_view tool_name) const;
  // Asks a human about a tool call the policy names; true when approved.
  // Unavailable when no approval channel is connected.
  runtime::HandleResult<bool> request_approval(std::string agent_id, std::string tool_name,
                                               std::string summary) const;
  // A full turn of the agent through the message dispatch; stopping `stop` abandons it.
  KernelOpResult<std::string> send_message(const AgentId& id, const std::string& message,
                                           std::optional<types::OrchestrationContext> context,
                                           std::stop_token stop = {});
  // Publication on the bus alone, without trigger evaluation.
  void publish_event(const KernelEvent& event);
  void append_audit_entry(std::string agent, std::string action, std::string detail,
                          std::string outcome);
  // One JSON line, with the UTC "day" added, into `product_telemetry/<file_name>` under the
  // home directory. A name that is not a plain file name is refused; failures are dropped.
  void append_product_telemetry(const std::string& file_name, nlohmann::json record) const;

  // --- Lifecycle ---
  KernelOpResult<AgentId> spawn_agent(types::AgentManifest manifest,
                                      std::optional<AgentId> parent = std::nullopt,
                                      std::optional<AgentId> fixed_id = std::nullopt);
  KernelOpResult<void> kill_agent(const AgentId& id);
  // Stops the turn the agent runs now; false when it runs none.
  bool cancel_agent_run(const AgentId& id);
  // Stops the turn the agent runs now and marks it running again; an agent that had stopped
  // (suspended, crashed, terminated) also gets its grants, quota, triggers and schedule loop
  // back, so it runs as after a boot. The state before, and whether a turn was stopped.
  struct Restarted {
    types::AgentState previous_state;
    bool task_cancelled = false;
  };
  KernelResult<Restarted> restart_agent(const AgentId& id);
  // True while a turn of the agent runs (it is in the table of running turns).
  bool has_running_turn(const AgentId& id) const { return running_turns_.contains(id); }
  // Called by the message dispatch around a turn: the turn's stop source.
  void register_running_turn(const AgentId& id, std::stop_source stop);
  // Removes the entry only while it still holds this turn's stop source.
  void finish_running_turn(const AgentId& id, const std::stop_source& mine);

  // --- Capabilities and quotas ---
  void grant_capabilities(const AgentId& id, std::vector<types::Capability> capabilities);
  void revoke_capabilities(const AgentId& id);
  std::vector<types::Capability> granted_capabilities(const AgentId& id) const;
  void register_agent_quota(const AgentId& id, const types::ResourceQuota& quota);
  void unregister_agent_quota(const AgentId& id);
  std::optional<AgentQuota> agent_quota(const AgentId& id) const;
  // Replaces the agent's resource limits in its registry entry and in the quota its turns are
  // checked against; the hourly window's counts stay. AgentNotFound when the id is not live.
  KernelResult<void> update_agent_resources(const AgentId& id, types::ResourceQuota resources);
  // Charges a turn's tokens and tool calls to the agent's hourly window (used by turn
  // bookkeeping); an hour-old window rolls first.
  void record_token_usage(const AgentId& id, std::uint64_t tokens, std::uint64_t tool_calls = 0);
  // The hourly token window of a quota owner: refused ("Token limit exceeded: <used> / <limit>")
  // only when more than the limit was used; the tokens left, none without a limit. Both roll
  // a window that is an hour old.
  KernelResult<void> check_quota(const AgentId& owner);
  std::optional<std::uint64_t> token_quota_headroom(const AgentId& owner);
  // Fills unset cost limits from the [budget] section; the token limit, when set, always wins.
  void apply_budget_defaults(types::AgentManifest& manifest) const;

  // --- Sessions ---
  KernelOpResult<nlohmann::json> create_session(const AgentId& id,
                                                std::optional<std::string> label);
  KernelOpResult<void> switch_session(const AgentId& id, const base::Uuid& session_id);
  // Reset and clear delete stored sessions: callers outside the kernel's own turn code use
  // Kernel::reset_agent_session and Kernel::clear_agent_history, which wait for a running turn
  // of the agent first.
  KernelOpResult<void> reset_session(const AgentId& id);
  KernelOpResult<void> clear_agent_history(const AgentId& id);

  // --- Settings ---
  // Each setter stores the changed entry before it returns; a failed store is its error.
  // `known_skills`: the names the skill registry holds now.
  KernelOpResult<void> set_agent_skills(const AgentId& id, std::vector<std::string> skills,
                                        const std::vector<std::string>& known_skills);
  // `host_servers`: the names of the MCP servers the host knows now (configured, added by an
  // integration, or registered by default).
  KernelOpResult<void> set_agent_mcp_servers(const AgentId& id, std::vector<std::string> servers,
                                             const std::vector<std::string>& host_servers);
  KernelOpResult<void> set_agent_tool_filters(const AgentId& id,
                                              std::optional<std::vector<std::string>> allowlist,
                                              std::optional<std::vector<std::string>> blocklist);
  KernelOpResult<void> set_agent_model(const AgentId& id, const std::string& model,
                                       std::optional<std::string> provider);
  KernelOpResult<AgentEntry> update_agent_manifest(const AgentId& id,
                                                   types::AgentManifest manifest);
  // Gives the agent the workspace a turn prepared for it.
  KernelOpResult<void> update_agent_workspace(const AgentId& id,
                                              const std::filesystem::path& workspace);
  KernelOpResult<bool> enable_agent_missions(const AgentId& id);
  bool mission_enabled(std::string_view agent_ref) const;

  // --- Tools ---
  // The tools a turn of the agent offers its model, from the given sources.
  std::vector<types::ToolDefinition> select_agent_tools(const AgentId& id,
                                                        ToolSources sources) const;
  // The same narrowed by the agent's mode; none for an agent that is not registered. The
  // caller's sources already hold the workspace and project skills of the agent.
  std::optional<std::vector<types::ToolDefinition>> effective_llm_tool_definitions(
      const AgentId& id, ToolSources sources) const;
  // The same as a shared list, kept for the next turn of any agent with the same tool settings
  // and basis: `sources` is called only when no such list is kept. With `keep` false the list
  // is made and not kept.
  std::optional<runtime::ToolList> turn_tool_list(const AgentId& id, const ToolListBasis& basis,
                                                  const std::function<ToolSources()>& sources,
                                                  bool keep) const;

  // --- Drivers ---
  // The agent's driver: its model settings completed from the default model, with its fallback
  // models chained behind it.
  KernelOpResult<runtime::SharedLlmDriver> resolve_agent_driver(
      const types::AgentManifest& manifest) const;
  std::optional<std::string> lookup_provider_url(const std::string& provider) const;
  // The embedding driver chosen at boot, shared by every turn's recall; none: text search.
  const std::shared_ptr<const runtime::EmbeddingDriver>& embeddings() const { return embeddings_; }
  // Unavailable without a driver factory, Failed with the factory's text.
  runtime::HandleResult<runtime::SharedLlmDriver> cached_driver(
      const runtime::DriverConfig& config) const;
  std::optional<std::string> resolve_credential(std::string_view name) const;

  // --- References ---
  // A UUID in any text form is the id as it stands; other text is an exact name.
  KernelResult<AgentId> resolve_agent(std::string_view ref) const;
  std::vector<types::AgentBinding> list_bindings() const;
  std::optional<types::AgentBinding> remove_binding(std::size_t index);
  void add_binding(types::AgentBinding binding);

  // --- Orchestration ---
  void record_spawn_orchestration_context(const AgentId& id, std::optional<std::string> parent,
                                          std::optional<types::OrchestrationContext> supplied);
  types::OrchestrationContext workflow_step_orchestration_context(const AgentId& id,
                                                                  const base::Uuid& workflow_id,
                                                                  const base::Uuid& run_id,
                                                                  std::uint64_t step_index,
                                                                  std::string step_name) const;
  KernelResult<void> set_agent_orchestration_context(std::string_view ref,
                                                     types::OrchestrationContext context);
  std::optional<types::OrchestrationContext> orchestration_context(const AgentId& id) const;
  // Removes and returns the context left for the agent's next turn that brings none.
  std::optional<types::OrchestrationContext> take_orchestration_context(const AgentId& id);
  void record_orchestration_trace(types::OrchestrationTraceEntry event);
  std::vector<types::OrchestrationTraceEntry> orchestration_trace_snapshot() const;
  // The live snapshot of a running orchestration, kept under its trace id as given.
  void set_live_orchestration_snapshot(const std::string& trace_id, nlohmann::json snapshot);
  std::optional<nlohmann::json> live_orchestration_snapshot(const std::string& trace_id) const;

  // --- Events ---
  // Publishes the event, then wakes every agent whose trigger matched (each on its own task).
  // A chain of trigger turns is cut after kMaxTriggerChainDepth links.
  // `origin`: the agent on whose behalf the event is published, when known.
  std::vector<TriggerMatch> publish_and_fire_triggers(KernelEvent event,
                                                      std::optional<AgentId> origin = std::nullopt);
  static constexpr std::uint32_t kMaxTriggerChainDepth = 8;
  // Waits until every trigger task started so far has ended (tests, shutdown).
  void wait_for_trigger_tasks();
  // Runs the task on a thread of its own that the kernel joins when it goes (with the trigger
  // tasks): for work whose caller may stop waiting before it ends.
  void run_detached(std::function<void()> task);
  const AgentTableServices& services() const { return services_; }

  // --- Mid-turn notes and redirects ---
  struct TurnChannels {
    std::shared_ptr<base::BoundedChannel<std::string>> notes;
    std::shared_ptr<base::BoundedChannel<std::string>> redirects;
  };
  // Called at the start of a turn; the turn reads the receiving ends. Closing removes the
  // entry only while it is still this turn's, so an overlapping turn keeps its own.
  TurnChannels open_turn_channels(const AgentId& id);
  void close_turn_channels(const AgentId& id, const TurnChannels& mine);
  // The open conversation-telemetry run of the agent's turn, where injections are recorded.
  void set_conversation_run(const AgentId& id, std::shared_ptr<memory::ConversationRunHandle> run);
  void clear_conversation_run(const AgentId& id,
                              const std::shared_ptr<memory::ConversationRunHandle>& mine);
  bool inject_context(const AgentId& id, std::string text);
  bool inject_redirect(const AgentId& id, std::string text);

  // --- Delegation and pools ---
  std::vector<AgentInfo> delegation_candidates(const std::vector<types::Capability>& required,
                                               const std::vector<std::string>& preferred,
                                               const std::vector<AgentId>& exclude) const;
  // NotFound when no live agent has the capabilities.
  runtime::HandleResult<AgentId> delegate_task(const std::string& task,
                                               const std::vector<types::Capability>& required,
                                               const std::vector<std::string>& preferred,
                                               DelegationStrategy strategy,
                                               const DelegateOptions& options);
  // NotFound for an unknown pool, Denied for a full one, else the spawn's failure.
  runtime::HandleResult<runtime::SpawnedAgent> spawn_pool_worker(const std::string& pool,
                                                                 std::optional<std::string> parent);
  std::vector<nlohmann::json> list_agent_pools() const;
  // Counted by the message dispatch while a message to the agent is handled.
  void begin_in_flight(const AgentId& id);
  void end_in_flight(const AgentId& id);

  // --- Spawns by text (the kernel handle's) ---
  // Reads the manifest text and spawns; a parent text that is given must be an agent id.
  // InvalidInput for a manifest or parent that does not read, else the spawn's failure kind.
  runtime::HandleResult<runtime::SpawnedAgent> spawn_agent_from_text(
      const std::string& manifest_toml, std::optional<std::string> parent);
  // The same, first checking that every capability of the child is covered by a grant the
  // kernel holds for the parent (Denied when one is not).
  runtime::HandleResult<runtime::SpawnedAgent> spawn_child_agent(const std::string& manifest_toml,
                                                                 std::optional<std::string> parent);

 private:
  KernelResult<void> check_parent_covers_child(const AgentId& parent,
                                               const types::AgentManifest& child) const;
  // Stores the agent's registry entry. Every operation that changes what the agents table
  // keeps of an entry (manifest, session, state, identity) stores it before it returns, so a
  // change its caller was told of outlives a crash.
  KernelOpResult<void> save_entry(const AgentId& id) const;
  // Saves an empty session for the agent and makes it current.
  KernelOpResult<base::Uuid> start_new_session(const AgentId& id, std::optional<std::string> label);
  void register_proactive(const AgentId& id, const types::AgentManifest& manifest);
  // A killed agent's memory graph: its kept store let go of and its folder removed.
  void remove_agent_graph(const AgentId& id);
  // A killed agent's live operator-terminal shells, closed and archived.
  void end_agent_terminals(const AgentId& id);

  types::KernelConfig config_;
  std::shared_ptr<memory::MemorySubstrate> memory_;
  AgentTableServices services_;
  std::shared_ptr<runtime::ModelCatalog> catalog_;
  std::shared_ptr<const runtime::EmbeddingDriver> embeddings_;
  std::shared_ptr<runtime::LlmDriverFactory> drivers_;
  runtime::SharedLlmDriver boot_driver_;
  std::function<std::optional<std::string>(std::string_view)> credential_chain_;
  mutable std::mutex credential_mutex_;
  mutable std::shared_mutex catalog_mutex_;
  // catalog_model's answers by name; read and filled under the catalog's reader lock and this
  // mutex, emptied under its writer lock.
  mutable std::mutex kept_catalog_models_mutex_;
  mutable std::map<std::string, std::shared_ptr<const runtime::ModelCatalogEntry>, std::less<>>
      kept_catalog_models_;

  AgentRegistry registry_;
  mutable std::shared_mutex default_model_mutex_;
  std::optional<types::DefaultModelConfig> default_model_override_;
  mutable std::shared_mutex limits_mutex_;
  types::RuntimeLimitsConfig runtime_limits_;

  base::ConcurrentMap<AgentId, std::vector<types::Capability>> capabilities_;
  base::ConcurrentMap<AgentId, AgentQuota> quotas_;
  base::ConcurrentMap<AgentId, types::OrchestrationContext> orchestration_;
  base::ConcurrentMap<std::string, nlohmann::json> live_orchestrations_;
  base::ConcurrentMap<AgentId, std::stop_source> running_turns_;
  base::ConcurrentMap<AgentId, TurnChannels> turn_channels_;
  base::ConcurrentMap<AgentId, std::shared_ptr<memory::ConversationRunHandle>> conversation_runs_;
  base::ConcurrentMap<AgentId, std::uint32_t> in_flight_;
  // The chain depth of every trigger turn running for an agent; what the agent publishes
  // meanwhile continues the deepest of them.
  base::ConcurrentMap<AgentId, std::vector<std::uint32_t>> trigger_depth_;
  // The chain depth of this thread's trigger turn or of `origin`'s running trigger turns.
  std::uint32_t trigger_depth_of(std::optional<AgentId> origin);
  base::ConcurrentMap<std::string, std::vector<AgentId>> pool_workers_;
  std::mutex pool_mutex_;
  std::atomic<std::uint64_t> rr_counter_{0};

  mutable KeptToolLists kept_tool_lists_;
  mutable std::mutex bindings_mutex_;
  std::vector<types::AgentBinding> bindings_;

  // Appends under the lock; a full store drops its oldest record first.
  void push_trace_event(types::OrchestrationTraceEntry event);
  mutable std::mutex traces_mutex_;
  std::deque<types::OrchestrationTraceEntry> traces_;

  std::shared_ptr<runtime::tools::ChildPidRegistry> child_processes_ =
      std::make_shared<runtime::tools::ChildPidRegistry>();

  struct DetachedTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mutex_;
  std::vector<DetachedTask> tasks_;
};

}  // namespace velmiros::kernel
