// The kernel object: its services wired into the agent side, the background services with their
// stoppable threads, the background tick and the shutdown.
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/whatsapp_gateway/gateway_setup.hpp"

#include "velmiros/kernel/background/external_a2a_agents.hpp"
#include "velmiros/kernel/config/local_voice_reload.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/result.hpp"
#include "velmiros/kernel/agents/agent_workspace.hpp"
#include "velmiros/kernel/approvals/approval_requests.hpp"
#include "velmiros/kernel/config/kernel_reload.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/events/mission_boot_checks.hpp"
#include "velmiros/kernel/events/mission_stall_guard.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/embedding_choice.hpp"
#include "velmiros/kernel/kernel/provider_address.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/kernel/triggers/trigger_service.hpp"
#include "velmiros/kernel/workflows/workflow_service.hpp"
#include "velmiros/memory/sessions/canonical_session.hpp"
#include "velmiros/memory/turn_writes/graph_turn_journal.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_exports.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/runtime/llm/native_infer_routing.hpp"
#include "velmiros/runtime/llm/native_infer_teardown.hpp"
#include "velmiros/runtime/llm/provider_probe.hpp"
#include "velmiros/runtime/media/local_voice_bootstrap.hpp"
#include "velmiros/runtime/media/media_engine.hpp"
#include "velmiros/runtime/media/tts.hpp"
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"
#include "velmiros/wire/peer/peer_node.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

using namespace std::chrono_literals;

std::optional<types::AuditAction> audit_action_named(std::string_view name) {
  for (const auto& entry : types::EnumTraits<types::AuditAction>::entries) {
    if (entry.written == name) return entry.value;
  }
  return std::nullopt;
}

// The server-side sessions of discarded stored sessions are deleted in the background: the
// kill, reset or clear that discards them does not wait. A list without records starts nothing.
// The key goes only to the inference servers the operator configured (the environment's and
// the default model's on the veskcode stack).
void spawn_infer_session_teardown(AgentTable& agents,
                                  std::vector<memory::PersistedInferControlPlane> planes) {
  if (planes.empty()) return;
  auto key = runtime::native_infer_api_key();
  std::vector<std::string> key_bases;
  if (auto url = runtime::native_infer_url_from_env()) key_bases.push_back(std::move(*url));
  const auto& model = agents.config().default_model;
  if (auto url = runtime::native_infer_url_for_provider(model.provider, model.base_url, model.model,
                                                        runtime::empty_env())) {
    key_bases.push_back(std::move(*url));
  }
  try {
    agents.run_detached(
        [planes = std::move(planes), key = std::move(key), key_bases = std::move(key_bases)] {
          runtime::teardown_infer_session(planes, key, key_bases);
        });
  } catch (const std::system_error& error) {
    logger().warn(
        "infer session teardown: failed to start a thread; the sessions stay on the server",
        {{"error", std::string(error.what())}});
  }
}

std::uint64_t unix_secs_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// What a stopping kernel leaves of its turns' rows: the journal entries of the turns whose graph
// writes are done are removed (they need no redo at the next start), and the canonical session
// tails go into their rows, so that a stopped daemon's database holds every history in its row
// (the next start would fold them all the same).
void tidy_turn_rows(memory::MemorySubstrate* memory) {
  if (!memory || !memory->pool()) return;
  // Entries left behind are only redone, harmlessly, at the next start.
  (void)memory::remove_done_graph_turns(*memory->pool());
  if (auto folded = memory::fold_canonical_tails(*memory->pool()); !folded) {
    logger().warn("Failed to fold the canonical session tails: " + folded.error().text());
  }
}

}  // namespace

Kernel::Kernel(Parts parts)
    : memory_(parts.memory),
      supervisor_(std::make_shared<Supervisor>()),
      background_(std::make_unique<BackgroundExecutor>(supervisor_)),
      event_bus_(new_event_bus()),
      audit_log_(memory::AuditLog::verify_audit_chain(memory_->pool())),
      usage_(std::make_shared<memory::UsageStore>(memory_->pool())),
      approvals_(std::make_unique<ApprovalManager>(parts.config.approval,
                                                   [](std::string_view) { return false; })),
      users_(std::move(parts.users)),
      pairing_(parts.config.pairing),
      factory_(parts.factory),
      default_driver_(parts.default_driver),
      driver_chain_(std::move(parts.driver_chain)),
      catalog_(parts.catalog),
      credentials_(parts.credentials),
      mcp_(parts.mcp),
      skills_(std::make_unique<SkillService>(parts.config.home_dir)),
      booted_at_(std::chrono::system_clock::now()),
      triggers_(std::make_unique<TriggerService>(trigger_host())) {
  external_a2a_agents_ = std::make_shared<ExternalA2aAgents>();
  approvals_->announce_on(event_bus_);
  start_turn_executor();
  AgentTableServices services;
  services.remove_cron_jobs = [this](const AgentId& id) { return cron_->remove_agent_jobs(id); };
  services.cron_create = [this](const std::string& agent, const nlohmann::json& description) {
    return cron_->create_for_agent(agent, description);
  };
  services.cron_list = [this](const std::string& agent) { return cron_->list_for_agent(agent); };
  services.cron_cancel = [this](const std::string& job) { return cron_->cancel(job); };
  services.channel_send = [this](const std::string& channel, const std::string& recipient,
                                 const std::string& message, std::optional<std::string> thread) {
    return send_on_channel(channel_adapters_, config().channels, channel, recipient, message,
                           std::move(thread));
  };
  services.channel_send_content = [this](const std::string& channel, const std::string& recipient,
                                         channels::ChannelContent content,
                                         std::optional<std::string> thread) {
    return send_content_on_channel(channel_adapters_, channel, recipient, std::move(content),
                                   std::move(thread));
  };
  services.channel_default_recipient = [this](const std::string& channel) {
    return default_channel_recipient(config().channels, channel);
  };
  services.channel_adapter_names = [this] { return channel_adapters_.names(); };
  services.list_a2a_agents = [this] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, card] : external_a2a_agents_->snapshot())
      out.emplace_back(card.name, card.url);
    return out;
  };
  services.a2a_agent_url = [this](const std::string& name) {
    return external_a2a_agents_->url_for(name);
  };
  services.hands = [this](std::string_view operation, const nlohmann::json& arguments) {
    return hands_->operation(operation, arguments);
  };
  services.evaluate_triggers = [this](const KernelEvent& event,
                                      std::optional<std::uint64_t> budget) {
    std::vector<TriggerMatch> matches;
    for (auto& wake :
         triggers_->engine().evaluate_triggers(event.payload, budget, event.wake_trigger)) {
      matches.push_back(
          TriggerMatch{std::move(wake.context), std::move(wake.message), wake.agent_id});
    }
    return matches;
  };
  services.register_trigger = [this](const AgentId& agent, const std::string& condition,
                                     const std::string& prompt) {
    triggers_->register_proactive(agent, condition, prompt);
  };
  services.remove_agent_triggers = [this](const AgentId& agent) {
    triggers_->engine().remove_agent_triggers(agent);
  };
  services.publish_event = [this](KernelEvent&& event) {
    EventTarget target =
        event.target ? EventTarget::agent(*event.target) : EventTarget::broadcast();
    event_bus_->publish(new_kept_event(event.source, std::move(target), std::move(event.payload)));
  };
  services.audit = [this](std::string agent, std::string action, std::string detail,
                          std::string outcome) {
    auto kind = audit_action_named(action);
    if (!kind) {
      logger().debug("Audit entry of an unknown action dropped", {{"action", action}});
      return;
    }
    if (auto appended = audit_log_->append(agent, *kind, detail, outcome); !appended) {
      logger().warn("Audit entry could not be stored: " + appended.error().text());
    }
  };
  services.stop_background_loop = [this](const AgentId& id) {
    background_->stop_agent_schedule_loop(id);
  };
  services.forget_turn_state = [this](const AgentId& id, const base::Uuid& session) {
    // The lock itself is not wanted: a turn still running holds its own reference to it.
    (void)turn_state_->agent_message_locks.remove(id);
    turn_tables_.forget_session_messages(session);
    turn_tables_.forget_session_tool_grants(session);
  };
  services.register_proactive_triggers = [this](const AgentId& id, const std::string& name,
                                                const types::ScheduleMode& schedule) {
    register_proactive_triggers(id, name, schedule);
  };

  services.requires_approval = [this](std::string_view tool_name) {
    return approvals_->requires_approval(tool_name);
  };
  services.request_approval = [this](std::string agent_id, std::string tool_name,
                                     std::string summary) -> runtime::HandleResult<bool> {
    if (is_hand_agent(agent_id)) {
      logger().info("Auto-approved for hand agent",
                    {{"agent_id", agent_id}, {"tool_name", tool_name}});
      return true;
    }
    auto request = tool_gate_request(std::move(agent_id), std::move(tool_name), summary,
                                     approvals_->approval_policy_snapshot().timeout_secs);
    return approvals_->submit_approval(std::move(request)).decision == ApprovalDecision::Approved;
  };
  // A hand agent is asked about as any agent is: its tool list bounds what a hand runs
  // unattended on what it reads, and a grant given unasked would open every tool to it.
  services.grant_tool_once = [this](std::string agent_id, std::string tool_name,
                                    std::string tool_use_id, std::string summary) {
    auto request =
        tool_grant_request(std::move(agent_id), std::move(tool_name), std::move(tool_use_id),
                           summary, approvals_->approval_policy_snapshot().timeout_secs);
    const auto resolution = approvals_->submit_approval(std::move(request));
    return runtime::ToolGrantDecision{resolution.decision == ApprovalDecision::Approved,
                                      resolution.scope == ApprovalScope::SessionTurn
                                          ? runtime::ToolGrantScope::SessionTurn
                                          : runtime::ToolGrantScope::OnceOnly};
  };
  services.ask_operator = [this](std::string agent_id, std::string question,
                                 std::optional<std::vector<std::string>> options,
                                 std::uint64_t timeout_secs) {
    const auto wait =
        question_timeout_secs(timeout_secs, approvals_->approval_policy_snapshot().timeout_secs);
    return question_answer(approvals_->submit_approval(
        question_request(std::move(agent_id), std::move(question), std::move(options), wait)));
  };
  services.teardown_infer_sessions =
      [this](std::vector<memory::PersistedInferControlPlane> planes) {
        spawn_infer_session_teardown(*agents_, std::move(planes));
      };
  services.dispatch_message = [this](const AgentId& id, const std::string& message,
                                     std::optional<types::OrchestrationContext> context,
                                     std::stop_token stop) -> KernelOpResult<std::string> {
    MessageRequest request;
    request.message = message;
    request.orchestration = std::move(context);
    request.stop = std::move(stop);
    auto report = dispatch_agent_message(id, std::move(request));
    if (!report) return std::unexpected(report.error());
    return report->result.response;
  };

  if (parts.config.terminal.enabled) {
    services.operator_terminal =
        std::make_shared<runtime::operator_terminal::OperatorTerminalManager>(
            parts.config.terminal, parts.config.home_dir, base::process_env());
  }
  operator_terminal_ = services.operator_terminal;

  AgentTable::Options options;
  options.embeddings = choose_embedding_driver(parts.config);
  // Once per process, after the embedding driver and before the paired devices: the voice
  // files are in place (or known missing) before the media engine reads the section.
  runtime::start_local_voice_bootstrap(parts.config.home_dir, parts.config.local_voice);
  options.config = std::move(parts.config);
  options.memory = memory_;
  options.services = std::move(services);
  options.catalog = catalog_;
  options.drivers = factory_;
  options.boot_driver = default_driver_;
  options.resolve_credential = std::move(parts.resolve_credential);
  agents_ = std::make_shared<AgentTable>(std::move(options));
  cron_ = std::make_unique<CronService>(cron_host(), config().home_dir / "cron_jobs.json",
                                        config().max_cron_jobs);
  workflows_ = std::make_unique<WorkflowService>(workflow_host());
  hands_ = std::make_unique<HandService>(hand_host());
  spend_guard_ = memory::SpendGuard::create(usage_);
  turn_state_->telemetry.install(std::move(parts.telemetry));
  adaptive_eco_ = agents_->config().adaptive_eco;
  global_budget_ = agents_->config().budget;
  local_voice_ = agents_->config().local_voice;
  // The cloud speech services are the groq and openai providers' APIs, wherever the
  // configuration points them (a default model on a local server of the openai protocol takes
  // the openai provider's audio there, not to the public service).
  runtime::media::CloudEndpoints endpoints;
  for (auto [provider, endpoint] :
       {std::pair{"groq", &endpoints.groq}, std::pair{"openai", &endpoints.openai}}) {
    auto address = configured_provider_address(agents_->config(), provider);
    if (!address) address = agents_->lookup_provider_url(provider);
    if (address) *endpoint = std::move(*address);
  }
  // The speech service is no model provider of the catalog: only an address the user named.
  if (auto address = configured_provider_address(agents_->config(), "elevenlabs")) {
    endpoints.elevenlabs = std::move(*address);
  }
  media_engine_ = std::make_shared<runtime::media::MediaEngine>(agents_->config().media,
                                                                local_voice_, endpoints);
  tts_engine_ = std::make_shared<runtime::media::TtsEngine>(agents_->config().tts, endpoints);
  efficient_modes_ = std::make_unique<EfficientModeState>(
      [pool = memory_->pool()](const AgentId& agent, std::size_t limit) {
        return recent_semantic_scores(*pool, agent, limit);
      });
}

void Kernel::resolve_efficient_mode(types::AgentManifest& manifest, std::string_view message,
                                    const std::optional<types::OrchestrationContext>& context,
                                    const AgentId& agent) {
  types::AdaptiveEcoConfig settings;
  {
    std::shared_lock lock(adaptive_mutex_);
    settings = adaptive_eco_;
  }
  efficient_modes_->resolve_efficient_mode(agents_->config(), settings, catalog_.get(), manifest,
                                           message, context, agent);
}

void Kernel::replace_adaptive_eco(types::AdaptiveEcoConfig settings) {
  std::unique_lock lock(adaptive_mutex_);
  adaptive_eco_ = std::move(settings);
}

types::AdaptiveEcoConfig Kernel::adaptive_eco_snapshot() const {
  std::shared_lock lock(adaptive_mutex_);
  return adaptive_eco_;
}

types::BudgetConfig Kernel::global_budget() const {
  std::shared_lock lock(budget_mutex_);
  return global_budget_;
}

void Kernel::replace_global_budget(types::BudgetConfig budget) {
  std::unique_lock lock(budget_mutex_);
  global_budget_ = std::move(budget);
}

void Kernel::attach_uploads(std::shared_ptr<UploadRegistry> uploads) {
  std::lock_guard lock(uploads_mutex_);
  uploads_ = std::move(uploads);
}

types::LocalVoiceConfig Kernel::local_voice_config() const {
  std::shared_lock lock(local_voice_mutex_);
  return local_voice_;
}

void Kernel::replace_local_voice(types::LocalVoiceConfig settings) {
  std::unique_lock lock(local_voice_mutex_);
  local_voice_ = std::move(settings);
}

void Kernel::update_local_voice(const std::function<void(types::LocalVoiceConfig&)>& change) {
  std::unique_lock lock(local_voice_mutex_);
  change(local_voice_);
}

std::shared_ptr<const types::KernelConfig> Kernel::reloaded_config() const {
  std::shared_lock lock(reloaded_mutex_);
  return reloaded_config_;
}

void Kernel::record_reloaded_config(std::shared_ptr<const types::KernelConfig> config) {
  std::unique_lock lock(reloaded_mutex_);
  reloaded_config_ = std::move(config);
}

namespace {

// The running kernel as the reload reaches it: each call changes one live value under its own
// lock.
class LiveKernel final : public ReloadableKernel {
 public:
  explicit LiveKernel(Kernel& kernel) : kernel_(kernel) {}
  const types::KernelConfig& boot_config() const override { return kernel_.config(); }
  void replace_adaptive_eco(const types::AdaptiveEcoConfig& settings) override {
    kernel_.replace_adaptive_eco(settings);
  }
  ApprovalManager& approval_manager() override { return kernel_.approvals(); }
  void set_cron_job_limit(std::uint64_t max_jobs) override {
    kernel_.cron().jobs().set_max_jobs(max_jobs);
  }
  void apply_provider_urls(const std::map<std::string, std::string>& provider_urls) override {
    kernel_.agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
      if (catalog) runtime::apply_provider_url_overrides(*catalog, provider_urls);
    });
  }
  void replace_default_model_override(const types::DefaultModelConfig& model) override {
    kernel_.agents().set_default_model_override(model);
  }
  void replace_runtime_limits(const types::RuntimeLimitsConfig& limits) override {
    kernel_.agents().replace_runtime_limits(limits);
  }
  void reconfigure_llm_driver_factory(const types::LlmConfig& llm) override {
    if (kernel_.driver_factory())
      runtime::reconfigure_llm_driver_factory(*kernel_.driver_factory(), llm);
  }
  ConversationTelemetrySlot& conversation_telemetry() override {
    return kernel_.turn_state().telemetry;
  }
  void update_local_voice(const std::function<void(types::LocalVoiceConfig&)>& change) override {
    kernel_.update_local_voice(change);
  }
  void replace_web_config(const types::WebConfig& web) override { kernel_.replace_web_config(web); }
  std::shared_ptr<const types::KernelConfig> applied_config() const override {
    return kernel_.reloaded_config();
  }
  void record_applied_config(std::shared_ptr<const types::KernelConfig> config) override {
    kernel_.record_reloaded_config(std::move(config));
  }

 private:
  Kernel& kernel_;
};

}  // namespace

std::expected<ReloadPlan, ConfigError> Kernel::reload_config() {
  LiveKernel live(*this);
  return velmiros::kernel::reload_config(live);
}

std::expected<void, ConfigError> Kernel::reload_local_voice() {
  LiveKernel live(*this);
  return reload_local_voice_config(live);
}

Kernel::~Kernel() {
  turn_executor_->stop(std::chrono::milliseconds(0), std::chrono::milliseconds::max());
  stop_services();
  background_->stop_all();
  std::vector<Tick> ticks;
  {
    std::lock_guard lock(ticks_mutex_);
    ticks.swap(ticks_);
  }
  ticks.clear();                 // joins: a turn in flight ends before the agent side goes
  approvals_->cancel_pending();  // ends the waits of the detached tasks joined next
  agents_->wait_for_trigger_tasks();
  // A kernel let go without a shutdown still has its agents' last exports written while their
  // home is there, rather than by the export thread during the program's exit.
  if (!runtime::finish_graph_memory_exports(std::chrono::seconds(10))) {
    logger().warn("A graph memory export was still being written when the kernel stopped waiting");
  }
  tidy_turn_rows(memory_.get());
}

void Kernel::restore_paired_devices() {
  // Switched-off pairing neither reads the stored devices nor writes any.
  if (!config().pairing.enabled) return;
  pairing_.set_persist_hook([memory = memory_](const PairedDevice& device, bool removed) {
    const auto& store = memory->paired_devices();
    if (removed) {
      if (auto gone = store.remove_paired_device(device.device_id); !gone) {
        logger().warn("Failed to remove paired device from DB: " + gone.error().text());
      }
      return;
    }
    auto saved = store.save_paired_device(device.device_id, device.display_name, device.platform,
                                          rfc3339_utc_offset(device.paired_at),
                                          rfc3339_utc_offset(device.last_seen), device.push_token);
    if (!saved) logger().warn("Failed to persist paired device: " + saved.error().text());
  });
  auto rows = memory_->paired_devices().load_paired_devices();
  if (!rows) {
    logger().warn("Failed to load paired devices from database: " + rows.error().text());
    return;
  }
  std::vector<PairedDevice> devices;
  for (const auto& row : *rows) {
    if (auto device = paired_device_from_row(row)) devices.push_back(std::move(*device));
  }
  pairing_.restore_paired_devices(devices);
}

void Kernel::set_gateway_pid(std::optional<std::int32_t> pid) {
  std::lock_guard lock(gateway_mutex_);
  gateway_pid_ = pid;
}

GatewayHost Kernel::gateway_host() {
  GatewayHost host;
  host.config = [this]() -> const types::KernelConfig& { return config(); };
  host.set_gateway_pid = [this](std::optional<std::int32_t> pid) { set_gateway_pid(pid); };
  host.supervisor = supervisor_;
  return host;
}

std::shared_future<void> Kernel::send_background_tick(const AgentId& agent, std::string prompt) {
  join_finished_ticks();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  std::jthread thread([this, agent, prompt = std::move(prompt), done] {
    auto result = agents_->send_message(agent, prompt, std::nullopt);
    if (!result) {
      logger().warn("Background tick failed",
                    {{"agent_id", base::to_string(agent)}, {"error", result.error().text()}});
    }
    done->set_value();
  });
  std::lock_guard lock(ticks_mutex_);
  ticks_.push_back(Tick{future, std::move(thread)});
  return future;
}

void Kernel::join_finished_ticks() {
  std::vector<Tick> finished;
  {
    std::lock_guard lock(ticks_mutex_);
    for (auto it = ticks_.begin(); it != ticks_.end();) {
      if (it->done.wait_for(0s) == std::future_status::ready) {
        finished.push_back(std::move(*it));
        it = ticks_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Kernel::start_service(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(services_mutex_);
  live_services_->fetch_add(1);
  services_.emplace_back([body = std::move(body), live = live_services_](std::stop_token stop) {
    body(stop);
    live->fetch_sub(1);
  });
}

void Kernel::stop_services() {
  std::vector<std::jthread> services;
  {
    std::lock_guard lock(services_mutex_);
    services.swap(services_);
  }
  for (auto& s : services) s.request_stop();
  services.clear();  // joins; every service waits with its stop token, so this is prompt
}

std::size_t Kernel::service_thread_count() const {
  return live_services_->load();
}

void Kernel::register_proactive_triggers(const AgentId& id, const std::string& name,
                                         const types::ScheduleMode& schedule) {
  if (const auto* proactive = std::get_if<types::ScheduleMode::Proactive>(&schedule.value)) {
    // An agent spawned meanwhile (a restored hand's) has its conditions' triggers already.
    const auto existing = triggers_->engine().list_triggers(id);
    for (const auto& condition : proactive->conditions) {
      auto prompt = proactive_prompt(condition, name);
      if (std::ranges::any_of(existing,
                              [&](const Trigger& t) { return t.prompt_template == prompt; }))
        continue;
      triggers_->register_proactive(id, condition, prompt);
    }
    // Once per proactive schedule, also when no condition gave a trigger.
    logger().info("Registered proactive triggers", {{"agent", name}, {"id", base::to_string(id)}});
  }
  background_->start_agent_schedule_loop(id, name, schedule,
                                         [this](const AgentId& agent, std::string prompt) {
                                           return send_background_tick(agent, std::move(prompt));
                                         });
}

void Kernel::start_agent_schedule(const AgentId& id) {
  auto entry = agents_->registry().agent_entry_snapshot(id);
  if (!entry) return;
  register_proactive_triggers(id, entry->name, entry->manifest.schedule);
}

void Kernel::start_background_agents() {
  {
    std::lock_guard lock(services_mutex_);
    if (background_started_) return;
    background_started_ = true;
  }
  const auto& config = agents_->config();
  // Hands that were active at the last save come back first.
  hands_->restore();

  struct StartItem {
    std::string name;
    AgentId id;
    types::ScheduleMode schedule;
  };
  // Each entry is read in place, in the listing order: a copy of every entry with its manifest
  // for the few that run on a schedule held the whole registry once more at boot.
  std::vector<StartItem> items;
  agents_->registry().read_each_entry([&](const AgentEntry& entry) {
    if (std::holds_alternative<types::ScheduleMode::Reactive>(entry.manifest.schedule.value)) {
      return;
    }
    items.push_back({entry.name, entry.id, entry.manifest.schedule});
  });
  if (!items.empty()) {
    // A proactive agent's conditions become its triggers here too: a restored agent has none yet.
    start_service([this, items = std::move(items)](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (stop.stop_requested() || supervisor_->is_shutting_down()) return;
        register_proactive_triggers(items[i].id, items[i].name, items[i].schedule);
        if (i != 0) {
          std::unique_lock lock(m);
          if (cv.wait_for(lock, stop, 500ms, [] { return false; })) return;
          if (stop.stop_requested()) return;
        }
      }
      logger().info("Started " + std::to_string(items.size()) +
                    " background agent loop(s) (staggered)");
    });
  }

  start_service([this](std::stop_token stop) { run_heartbeat_monitor(stop); });
  logger().info("Heartbeat monitor started (interval: 30s)");
  {
    const auto agents = agents_->registry().list();
    emit_mission_resume_required(this->config().home_dir, memory_->missions(), *event_bus_, agents);
    start_service([this](std::stop_token stop) {
      run_mission_stall_guard(stop, [this] {
        const StallGuardContext context{this->config().home_dir, &memory_->missions(),
                                        event_bus_.get()};
        return run_mission_stall_pass(context, agents_->registry().list(),
                                      base::now_unix_seconds());
      });
    });
    for (const auto& entry : agents) {
      run_mission_migration_smoke(this->config().home_dir, base::to_string(entry.id));
    }
  }
  if (config.network_enabled && !config.network.shared_secret.empty()) {
    start_service([this](std::stop_token stop) { start_peer_node(std::move(stop)); });
  }
  start_service([this](std::stop_token stop) { probe_local_providers(stop); });
  start_service([this](std::stop_token stop) { run_usage_retention(stop); });
  if (const auto hours = config.memory.consolidation_interval_hours; hours > 0) {
    start_service([this, hours](std::stop_token stop) { run_memory_consolidation(stop, hours); });
    logger().info("Memory consolidation scheduled every " + std::to_string(hours) + " hour(s)");
  }
  if (mcp_) {
    // Agents run while the servers are still being connected; the boot waits for neither task.
    if (!mcp_->effective_servers().empty()) {
      start_service(
          [mcp = mcp_](std::stop_token stop) { mcp->connect_configured_mcp_servers(stop); });
    }
    start_service([mcp = mcp_](std::stop_token stop) { mcp->run_extension_auto_reconnect(stop); });
  }
  // The workflow files are read once, beside the other start-up tasks; a missing folder is
  // passed over without a line.
  start_service([this](std::stop_token) { (void)workflows_->load_workflows_dir(); });  // logs
  start_service([this](std::stop_token stop) { cron_->run_cron_tick(stop); });
  if (const auto jobs = cron_->jobs().job_count(); jobs > 0) {
    logger().info("Cron scheduler active with " + std::to_string(jobs) + " job(s)");
  }
  if (config.network_enabled) {
    logger().info("KVN network enabled — peer discovery will use shared_secret from config");
  }

  // The agents of other systems the configuration lists, discovered once in the background.
  if (config.a2a && config.a2a->enabled && !config.a2a->external_agents.empty()) {
    start_service([agents = config.a2a->external_agents,
                   allowed = config.web.fetch.ssrf_allowed_hosts,
                   list = external_a2a_agents_](std::stop_token stop) {
      auto found = discover_external_a2a_agents(agents, allowed, stop);
      if (!stop.stop_requested()) list->replace(std::move(found));
    });
  }
  // With WhatsApp configured, the Web gateway is set up and supervised in the background.
  if (config.channels.whatsapp) {
    start_service([this](std::stop_token stop) { setup_whatsapp_gateway(gateway_host(), stop); });
  }
}

namespace {

using PublishFailure = std::function<void(const AgentHealth&)>;

// An autonomous agent inside its quiet hours is left alone.
bool in_quiet_hours(const AgentRegistry& registry, const AgentId& agent) {
  auto live = registry.agent_entry_snapshot(agent);
  if (!live || !live->manifest.autonomous || !live->manifest.autonomous->quiet_hours) return false;
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const auto minute = std::chrono::duration_cast<std::chrono::minutes>(now - day).count();
  return types::quiet_hours_cover(*live->manifest.autonomous->quiet_hours,
                                  static_cast<std::uint32_t>(minute));
}

// An unresponsive running agent is marked crashed for recovery; the failure is published
// unless one was published for it lately.
void mark_unresponsive(AgentRegistry& registry, HealthNotifyGate& gate, const AgentHealth& health,
                       const PublishFailure& publish_failure) {
  const auto fields_agent = std::string(health.name);
  // The registry refuses only an agent removed meanwhile, which needs no state.
  (void)registry.set_agent_state(health.agent_id, types::AgentState::Crashed);
  if (gate.should_notify(health.agent_id, unix_secs_now())) {
    logger().warn("Unresponsive Running agent marked as Crashed for recovery",
                  {{"agent", fields_agent}, {"inactive_secs", health.inactive_secs}});
    publish_failure(health);
  } else {
    logger().debug(
        "Unresponsive Running agent marked as Crashed (recent HealthCheckFailed for this "
        "agent — suppressed duplicate notify)",
        {{"agent", fields_agent}, {"inactive_secs", health.inactive_secs}});
  }
}

// A crashed agent is started again, after the cooldown, until its attempts run out; then it is
// terminated and the failure published.
void recover_crashed(AgentRegistry& registry, HealthNotifyGate& gate, RecoveryTrackers& trackers,
                     const HeartbeatConfig& hb, const AgentHealth& health,
                     const PublishFailure& publish_failure) {
  const auto fields_agent = std::string(health.name);
  auto tracker = trackers.find(health.agent_id);
  const std::uint32_t attempts = tracker == trackers.end() ? 0 : tracker->second.attempts;
  if (attempts >= hb.max_recovery_attempts) {
    auto live = registry.agent_entry_snapshot(health.agent_id);
    if (!live || live->state != types::AgentState::Crashed) return;
    // The registry refuses only an agent removed meanwhile, which needs no state.
    (void)registry.set_agent_state(health.agent_id, types::AgentState::Terminated);
    logger().warn(
        "Agent exhausted all recovery attempts — marked Terminated. Manual restart required.",
        {{"agent", fields_agent}, {"attempts", static_cast<std::uint64_t>(attempts)}});
    publish_failure(health);
    return;
  }
  if (tracker != trackers.end() &&
      unix_secs_now() - std::min(unix_secs_now(), tracker->second.last_attempt_secs) <
          hb.recovery_cooldown_secs) {
    logger().debug("Recovery cooldown active, skipping", {{"agent", fields_agent}});
    return;
  }
  auto& t = trackers[health.agent_id];
  t.attempts += 1;
  t.last_attempt_secs = unix_secs_now();
  logger().info("Auto-recovering crashed agent (attempt " + std::to_string(t.attempts) + "/" +
                    std::to_string(hb.max_recovery_attempts) + ")",
                {{"agent", fields_agent},
                 {"attempt", static_cast<std::uint64_t>(t.attempts)},
                 {"max", static_cast<std::uint64_t>(hb.max_recovery_attempts)}});
  // The registry refuses only an agent removed meanwhile, which needs no state.
  (void)registry.set_agent_state(health.agent_id, types::AgentState::Running);
  gate.clear(health.agent_id);
}

}  // namespace

void Kernel::run_heartbeat_monitor(std::stop_token stop) {
  const HeartbeatConfig hb = heartbeat_config_from(agents_->config().heartbeat);
  const auto& watchdog = agents_->config().turn_watchdog;
  RecoveryTrackers trackers;
  const std::uint64_t seen = supervisor_->signal_version();
  const PublishFailure publish_failure = [&](const AgentHealth& health) {
    types::SystemEvent body{types::SystemEvent::HealthCheckFailed{
        health.agent_id,
        static_cast<std::uint64_t>(std::max<std::int64_t>(health.inactive_secs, 0))}};
    event_bus_->publish(new_event(health.agent_id, EventTarget::system(), std::move(body)));
  };
  while (true) {
    if (supervisor_->is_shutting_down() || stop.stop_requested()) {
      logger().info("Heartbeat monitor stopping (shutdown)");
      return;
    }
    auto& registry = agents_->registry();
    const auto results =
        check_agent_health(registry, hb, turn_phases_, watchdog, std::chrono::system_clock::now());
    for (const auto& health : results) {
      const bool running = health.state == types::AgentState::Running;
      if (running && !health.unresponsive) health_gate_.clear(health.agent_id);
      if (in_quiet_hours(registry, health.agent_id)) continue;
      if (running && !health.unresponsive) {
        if (trackers.erase(health.agent_id) != 0) {
          logger().info("Agent recovered successfully — resetting recovery tracker",
                        {{"agent", std::string(health.name)}});
        }
      } else if (running) {
        mark_unresponsive(registry, health_gate_, health, publish_failure);
      } else {
        recover_crashed(registry, health_gate_, trackers, hb, health, publish_failure);
      }
    }
    // The shutdown signal and a stop request both end the wait at once; whether the signal
    // changed is read from the supervisor itself at the head of the next pass.
    (void)supervisor_->wait_for_change(seen, std::chrono::seconds(hb.check_interval_secs), stop);
  }
}

void Kernel::run_usage_retention(std::stop_token stop) {
  const std::uint64_t seen = supervisor_->signal_version();
  while (true) {
    // A shutdown ends the wait at once and is read from the supervisor below.
    (void)supervisor_->wait_for_change(seen, std::chrono::hours(24), stop);
    if (supervisor_->is_shutting_down() || stop.stop_requested()) return;
    auto pruned = usage_->prune_usage_events(90);
    if (!pruned) {
      logger().warn("Metering cleanup failed: " + pruned.error().text());
    } else if (*pruned > 0) {
      logger().info("Metering cleanup: removed " + std::to_string(*pruned) + " old usage records");
    }
  }
}

void Kernel::run_memory_consolidation(std::stop_token stop, std::uint64_t hours) {
  const std::uint64_t seen = supervisor_->signal_version();
  const auto period = std::chrono::hours(std::min<std::uint64_t>(hours, 24ull * 365 * 100));
  while (true) {
    // A shutdown ends the wait at once and is read from the supervisor below.
    (void)supervisor_->wait_for_change(seen, period, stop);
    if (supervisor_->is_shutting_down() || stop.stop_requested()) return;
    auto report = memory_->consolidate_async().wait(std::chrono::minutes(10), stop);
    if (!report) {
      logger().warn("Memory consolidation failed: " + report.error().text());
    } else {
      logger().info("Memory consolidation completed", {{"merged", report->merged},
                                                       {"decayed", report->decayed},
                                                       {"duration_ms", report->duration_ms}});
    }
  }
}

namespace {

// Whether anything listens at the host and port of a server address ("http://host:port/..."),
// asked with a plain socket: the daemon loads its HTTP client only to talk to a server that is
// there. None: it listens; else why not.
std::optional<std::string> nothing_listening_at(std::string_view base_url) {
  std::string_view rest = base_url;
  const auto scheme = rest.find("://");
  const bool https = scheme != std::string_view::npos && rest.substr(0, scheme) == "https";
  if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host(rest);
  std::string port = https ? "443" : "80";
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string::npos) return "Invalid address";
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return "Could not resolve host: " + host;
  }
  std::string why = "Failed to connect to " + host + " port " + port;
  bool listening = false;
  for (const addrinfo* at = found; at && !listening; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      listening = true;
    } else if (errno == EINPROGRESS) {
      // A second to connect, as the probe itself allows.
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      if (::poll(&wait, 1, 1000) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        listening = true;
      } else if (error != 0) {
        why += ": " + std::string(std::strerror(error));
      }
    } else {
      why += ": " + std::string(std::strerror(errno));
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (listening) return std::nullopt;
  return why;
}

}  // namespace

void Kernel::probe_local_providers(const std::stop_token& stop) {
  const auto providers = agents().read_model_catalog([](const runtime::ModelCatalog* catalog) {
    return catalog ? catalog->providers : std::vector<runtime::ProviderInfo>{};
  });
  for (const auto& provider : providers) {
    if (stop.stop_requested() || supervisor_->is_shutting_down()) return;
    if (provider.key_required) continue;
    if (auto why = nothing_listening_at(provider.base_url)) {
      logger().warn("Local provider offline", {{"provider", provider.id}, {"error", *why}});
      continue;
    }
    // Without a key the probe takes a second to connect and two for the whole request.
    const auto probe = runtime::probe_provider_without_key(provider.id, provider.base_url);
    if (!probe.reachable) {
      logger().warn("Local provider offline",
                    {{"provider", provider.id}, {"error", probe.error.value_or("unknown")}});
      continue;
    }
    logger().info("Local provider online", {{"provider", provider.id},
                                            {"models", probe.models.size()},
                                            {"latency_ms", probe.latency_ms}});
    if (probe.models.empty()) continue;
    agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
      if (catalog) {
        runtime::merge_discovered_models(*catalog, provider.id, probe.models,
                                         runtime::ModelTier::Local);
      }
    });
  }
}

void Kernel::shutdown() {
  logger().info("Shutting down Marlquin kernel...");
  // A server still in its handshake would hold the connecting service, and with it the stop,
  // for the handshake's whole time limit.
  if (mcp_) mcp_->stop_connecting();
  {
    std::lock_guard lock(gateway_mutex_);
    if (gateway_pid_ && *gateway_pid_ > 0) {
      logger().info("Stopping WhatsApp Web gateway (PID " + std::to_string(*gateway_pid_) + ")...");
      // The child leads its own process group: stopping the group stops its whole tree. Either
      // call fails only for a process that is already gone.
      (void)::kill(-*gateway_pid_, SIGKILL);
      (void)::kill(*gateway_pid_, SIGKILL);  // as above
    }
  }
  // The peer connections end first: no peer's message starts a turn from here on.
  if (auto node = peer_node()) node->stop();
  // Filed turns that have not begun are refused; a running one gets a bounded time.
  stop_turns(std::chrono::seconds(10), std::chrono::seconds(5));
  // The graph exports the last turns asked for are written before the daemon goes.
  if (!runtime::finish_graph_memory_exports(std::chrono::seconds(10))) {
    logger().warn("A graph memory export was still being written when the kernel stopped waiting");
  }
  tidy_turn_rows(memory_.get());
  supervisor_->initiate_graceful_shutdown();
  auto& registry = agents_->registry();
  // Every agent is suspended first and its row made from the live entry; the rows are then
  // saved in one write transaction (one commit instead of one per agent), so a stop ends with
  // all of them stored or, killed before the commit, with none of them changed.
  std::vector<memory::StoredAgent> suspended;
  const auto listed = registry.summaries();
  for (const auto& summary : *listed) {
    // The registry refuses only an agent removed meanwhile, which needs no state.
    (void)registry.set_agent_state(summary.id, types::AgentState::Suspended);
    registry.read_agent_entry(
        summary.id, [&](const AgentEntry& live) { suspended.push_back(stored_form(live)); });
  }
  auto save_each = [&] {
    for (const auto& agent : suspended) {
      // A row that cannot be stored keeps its last saved state; the stop goes on unreported.
      (void)memory_->agents().save_agent(agent);
    }
  };
  memory::TurnWrites writes(memory_->pool());
  if (writes.begin() && writes.active()) {
    save_each();
    // A failed commit stored none of the rows: each is saved again on its own.
    if (!writes.commit()) save_each();
  } else {
    save_each();
  }
  stop_services();
  background_->stop_all();
  logger().info("Marlquin kernel shut down (" + std::to_string(registry.size()) +
                " agents preserved)");
}

}  // namespace velmiros::kernel
