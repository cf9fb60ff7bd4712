// Message delivery through the kernel: the agent's turn lock and in-flight count, the hourly
// token quota, the module choice, the LLM turn (session, budget, compaction, workspace, tools,
// model routing, driver, telemetry run, loop) and the recording of its outcome.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"
#include "velmiros/kernel/agents/agent_workspace.hpp"
#include "velmiros/kernel/agents/orchestration_trace.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turns/daily_memory_note.hpp"
#include "velmiros/kernel/turns/metering.hpp"
#include "velmiros/kernel/turns/turn_host_meta.hpp"
#include "velmiros/kernel/turns/turn_prompt.hpp"
#include "velmiros/memory/conversation_telemetry.hpp"
#include "velmiros/memory/eco_counterfactual.hpp"
#include "velmiros/runtime/loop/agent_loop_streaming.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/message.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger kLog{"velmiros_kernel::kernel"};

constexpr std::uint64_t kCompactionMessageThreshold = 30;
constexpr std::uint64_t kCompactionTokenThreshold = 140'000;
constexpr std::uint64_t kRefusalOutputTokens = 512;

// Runs the function when the scope ends, whichever way it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

bool is_failure_outcome(runtime::AgentLoopOutcome outcome) {
  using O = runtime::AgentLoopOutcome;
  return outcome != O::Completed && outcome != O::Silent && outcome != O::PlannerCompleted;
}

KernelError loop_error(const runtime::AgentLoopError& error) {
  using K = runtime::AgentLoopError::Kind;
  switch (error.kind) {
    case K::LlmDriver:
      return KernelError::of(KernelErrorKind::LlmDriver, error.message);
    case K::Memory:
      return KernelError::of(KernelErrorKind::Memory, error.message);
    case K::Internal:
      return KernelError::internal(error.message);
    case K::Stopped:
      break;
  }
  return KernelError::internal(error.text());
}

std::uint64_t session_chars(const types::AgentManifest& manifest, const memory::Session& session) {
  std::uint64_t chars = manifest.model.system_prompt.size();
  for (const auto& message : session.messages)
    chars += types::message_text_len(message.content) + 16;
  return chars;
}

std::uint64_t request_tokens(const MessageRequest& request) {
  std::uint64_t bytes = request.message.size();
  if (request.content_blocks) {
    for (const auto& block : *request.content_blocks) {
      bytes += types::message_text_len(types::MessageContent{std::vector{block}});
    }
  }
  return bytes / 4 + 1;
}

std::uint64_t saturating_threshold(std::uint64_t headroom) {
  const double value = static_cast<double>(headroom) * 0.8;
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

memory::SpendLimits agent_limits(const types::ResourceQuota& quota) {
  return {quota.max_cost_per_hour_usd, quota.max_cost_per_day_usd, quota.max_cost_per_month_usd};
}
memory::SpendLimits global_limits(const types::BudgetConfig& budget) {
  return {budget.max_hourly_usd, budget.max_daily_usd, budget.max_monthly_usd};
}

std::string efficient_mode_of(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("efficient_mode");
  if (it != manifest.metadata.end() && it->second.is_string()) {
    return text::to_ascii_lower(it->second.get<std::string>());
  }
  return "off";
}

bool is_module_agent(std::string_view module) {
  return module.starts_with("wasm:") || module.starts_with("python:");
}

// The reply of an agent whose module names a runtime other than a model. Neither runtime is
// part of this build: WebAssembly agents are refused, Python agents cannot run yet.
KernelOpResult<runtime::AgentLoopResult> run_module_agent(std::string_view module) {
  if (module.starts_with("wasm:")) {
    return std::unexpected(KernelError::internal(std::string(kWasmRefusal)));
  }
  return std::unexpected(KernelError::internal(std::string(kPythonNotAvailable) +
                                               std::string(module.substr(7)) + ")"));
}

template <class Kind>
void record_turn_trace(AgentTable& agents, const types::OrchestrationContext& context,
                       const AgentId& id, std::optional<AgentId> parent, Kind kind) {
  OrchestrationTraceEvent record{context.trace_id,  context.orchestrator_id,          id, parent,
                                 {std::move(kind)}, std::chrono::system_clock::now(), {}};
  agents.record_orchestration_trace(trace_payload(record));
}

void record_failure(TurnReport& report, const AgentId& id, std::string text) {
  kLog.error(text, {{"agent_id", base::to_string(id)}});
  report.record_failures.push_back(std::move(text));
}

}  // namespace

std::string reply_preview(std::string_view reply) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = reply.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  reply = reply.substr(first, reply.find_last_not_of(kBlank) - first + 1);
  return std::string(reply.substr(0, text::floor_char_boundary(reply, 220)));
}

std::string_view routing_tier_name(std::uint32_t tier) {
  if (tier == 0) return "simple";
  if (tier == 1) return "medium";
  return "complex";
}

bool is_free_model(std::string_view model) {
  return text::to_ascii_lower(model).find(":free") != std::string::npos;
}

std::string cost_refusal_text(std::string_view reason, const std::optional<std::string>& agent_id,
                              double spent, double limit) {
  std::string_view window = "hourly";
  if (reason.find("daily") != std::string_view::npos) window = "daily";
  if (reason.find("monthly") != std::string_view::npos) window = "monthly";
  if (agent_id) {
    return fmt::format("Agent {} exceeded {} cost quota: ${:.4f} / ${:.4f}", *agent_id, window,
                       spent, limit);
  }
  return fmt::format("Global {} budget exceeded: ${:.4f} / ${:.4f}", window, spent, limit);
}

// ---------------------------------------------------------------------------------------------

KernelOpResult<TurnReport> Kernel::dispatch_agent_message(const AgentId& id,
                                                          MessageRequest request) {
  return deliver(id, std::move(request), TurnLoop{}, nullptr);
}

KernelOpResult<TurnReport> Kernel::send_message_streaming(const AgentId& id, MessageRequest request,
                                                          TurnLoop streaming_loop) {
  return deliver(id, std::move(request), streaming_loop, nullptr);
}

KernelOpResult<TurnReport> Kernel::send_message_streaming(const AgentId& id, MessageRequest request,
                                                          runtime::StreamEventSender events) {
  return deliver(
      id, std::move(request),
      [events](runtime::AgentLoopInputs& inputs) {
        return runtime::run_agent_loop_streaming(inputs, events);
      },
      &events);
}

void Kernel::set_tool_dispatch(std::shared_ptr<const runtime::ToolDispatch> dispatch) {
  std::atomic_store(&turn_state_->tool_dispatch, std::move(dispatch));
}

CompactionHost Kernel::compaction_host() {
  CompactionHost host;
  host.agent_entry = [this](const base::Uuid& agent) -> std::optional<CompactionAgent> {
    auto entry = agents_->registry().agent_entry_snapshot(agent);
    if (!entry) return std::nullopt;
    return CompactionAgent{entry->session_id, entry->manifest.model.model};
  };
  host.resolve_driver =
      [this](const base::Uuid& agent) -> std::expected<runtime::SharedLlmDriver, std::string> {
    auto entry = agents_->registry().agent_entry_snapshot(agent);
    if (!entry) return std::unexpected("Agent not found: " + base::to_string(agent));
    auto driver = agents_->resolve_agent_driver(entry->manifest);
    if (!driver) return std::unexpected(driver.error().display());
    return *driver;
  };
  return host;
}

std::expected<base::FifoMutex::Guard, KernelError> Kernel::lock_agent_turns(const AgentId& id) {
  auto lock = turn_state_->agent_message_locks
                  .get_or_insert_with(id, [] { return std::make_shared<base::FifoMutex>(); })
                  ->lock(turn_state_->turn_queue_wait);
  if (!lock) {
    return std::unexpected(KernelError::internal("Timed out waiting for the agent's running turn"));
  }
  return std::move(*lock);
}

std::expected<std::string, std::string> Kernel::compact_agent_session(const AgentId& id) {
  auto lock = lock_agent_turns(id);
  if (!lock) return std::unexpected(lock.error().text);
  return compact_session(compaction_host(), *memory_, id);
}

void Kernel::record_quota_block(const AgentEntry& entry, const MessageRequest& request,
                                std::string_view source, std::string_view detail) {
  const auto state = turn_state_->telemetry.current();
  if (!state.store) return;
  auto run = memory::begin_conversation_run(
      state.store, base::to_string(entry.id), base::to_string(entry.session_id), entry.name,
      request.sender_id, request.message, state.config.redact_message_bodies);
  if (!run) return;
  const std::string cut(detail.substr(0, text::floor_char_boundary(detail, 2000)));
  memory::record_conversation_event(**run, "quota_block",
                                    nlohmann::json{{"source", source}, {"detail", cut}});
  memory::finish_conversation_run_error(**run, detail);
}

KernelOpResult<TurnReport> Kernel::deliver(const AgentId& id, MessageRequest request,
                                           const TurnLoop& loop,
                                           const runtime::StreamEventSender* events) {
  // 1. One turn of an agent at a time, in arrival order; the wait is bounded.
  auto mutex = turn_state_->agent_message_locks.get_or_insert_with(
      id, [] { return std::make_shared<base::FifoMutex>(); });
  auto guard = mutex->lock(turn_state_->turn_queue_wait, request.stop);
  if (!guard && guard.error() == base::WaitError::stopped) {
    return std::unexpected(
        KernelError::internal("The sender stopped waiting before the agent's turn began"));
  }
  if (!guard) {
    return std::unexpected(KernelError::of(
        KernelErrorKind::Internal, "Timed out waiting for the agent's running turn to end"));
  }

  // 2. In flight, until every exit.
  agents_->begin_in_flight(id);
  ScopeExit in_flight([&] { agents_->end_in_flight(id); });

  // 3. The hourly token quota of the quota owner.
  const AgentId owner = id;
  if (auto quota = agents_->check_quota(owner); !quota) {
    if (quota.error().kind == KernelErrorKind::QuotaExceeded) {
      const auto entry = agents_->registry().agent_entry_snapshot(id);
      memory::QuotaBlockRecord block;
      block.agent_id = owner;
      block.reason = std::string(quota_block_reason(quota.error().text));
      block.est_input_tokens = request_tokens(request);
      block.est_output_tokens = kRefusalOutputTokens;
      if (auto stored = usage_->insert_quota_block_event(block); !stored) {
        kLog.warn("Failed to record quota block: " + stored.error().text(),
                  {{"agent_id", base::to_string(id)}});
      }
      if (entry) {
        record_quota_block(*entry, request, "scheduler.check_quota", quota.error().display());
      }
    }
    return std::unexpected(quota.error());
  }

  // 4. The entry, copied once.
  const auto entry = agents_->registry().agent_entry_snapshot(id);
  if (!entry) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  const auto orchestration = request.orchestration;

  // 6. The runtime of the module. A streamed message to a module agent gets its reply as one
  // text delta and a completion event, and a telemetry run of its own.
  KernelOpResult<TurnReport> outcome = std::unexpected(KernelError::internal(""));
  const std::string& module = entry->manifest.module;
  const std::string agent_text = base::to_string(id);
  std::shared_ptr<memory::ConversationRunHandle> module_run;
  const bool module_agent = is_module_agent(module);
  if (module_agent) {
    if (events) module_run = begin_module_run(*entry, request);
    auto ran = run_module_agent(module);
    if (ran) {
      if (events) {
        (void)events->send(runtime::stream_events::TextDelta{ran->response});
        (void)events->send(runtime::stream_events::ContentComplete{
            runtime::StopReason::EndTurn,
            {ran->total_usage.input_tokens, ran->total_usage.output_tokens, 0, 0}});
      }
      outcome = TurnReport{std::move(*ran), {}};
    } else {
      outcome = std::unexpected(std::move(ran.error()));
    }
  } else {
    outcome = run_llm_turn(*entry, owner, request, loop, events);
  }
  // A kill that came while the turn ran deleted the agent's sessions before the turn's last
  // saves; those go too, so that no history of a killed agent stays behind.
  if (!agents_->registry().agent_entry_snapshot(id)) {
    (void)memory_->sessions().delete_agent_sessions(id);
  }

  // 7. Error path.
  if (!outcome) {
    const std::string text = outcome.error().display();
    if (module_run) {
      memory::finish_conversation_run_error(*module_run, text);
      agents_->clear_conversation_run(id, module_run);
    }
    (void)agents_->registry().note_agent_activity(id, text);
    agents_->append_audit_entry(agent_text, "AgentMessage", "agent loop failed", "error: " + text);
    supervisor_->record_agent_panic();
    if (module_agent && events) {
      kLog.warn("Non-LLM agent failed", {{"agent_id", agent_text}, {"error", text}});
    } else {
      kLog.warn("Agent loop failed — recorded in supervisor",
                {{"agent_id", agent_text}, {"error", text}});
    }
    return outcome;
  }

  // 8. Success: tokens, state, statistics, audit.
  const auto& result = outcome->result;
  const auto tokens_in = result.total_usage.input_tokens;
  const auto tokens_out = result.total_usage.output_tokens;
  agents_->record_token_usage(owner, tokens_in + tokens_out);
  (void)agents_->registry().set_agent_state(id, types::AgentState::Running);
  const bool failed = is_failure_outcome(result.outcome);
  if (failed) {
    (void)agents_->registry().note_agent_activity(
        id, "agent loop outcome: " + std::string(runtime::agent_loop_outcome_name(result.outcome)));
  } else {
    (void)agents_->registry().note_agent_message(id, result.latency_ms, result.llm_fallback_note,
                                                 tokens_in, tokens_out);
  }
  agents_->append_audit_entry(agent_text, "AgentMessage", audit_turn_detail(tokens_in, tokens_out),
                              failed ? "failure" : "ok");

  // 9. The reply event, straight on the bus (no trigger evaluation), never for workflow steps
  // and never for an empty reply.
  const bool workflow =
      orchestration &&
      std::holds_alternative<types::OrchestrationPattern::Workflow>(orchestration->pattern.value);
  if (!workflow) {
    if (auto preview = reply_preview(result.response); !preview.empty()) {
      types::SystemEvent event{types::SystemEvent::AgentAssistantReply{id, entry->name, preview}};
      event_bus_->publish(new_event(id, EventTarget::broadcast(), types::EventPayload{event}));
    }
  }
  if (module_run) {
    memory::finish_conversation_run_ok(
        *module_run, nlohmann::json{{"outcome", runtime::agent_loop_outcome_name(result.outcome)},
                                    {"input_tokens", tokens_in},
                                    {"output_tokens", tokens_out},
                                    {"estimated_cost_usd", 0.0}});
    agents_->clear_conversation_run(id, module_run);
  }
  return outcome;
}

std::shared_ptr<memory::ConversationRunHandle> Kernel::begin_module_run(
    const AgentEntry& entry, const MessageRequest& request) {
  const auto state = turn_state_->telemetry.current();
  if (!state.store) return nullptr;
  auto run = memory::begin_conversation_run(
      state.store, base::to_string(entry.id), base::to_string(entry.session_id), entry.name,
      request.sender_id, request.message, state.config.redact_message_bodies);
  if (!run) return nullptr;
  const std::string& module = entry.manifest.module;
  nlohmann::json message = request.message;
  if ((*run)->redact) {
    message = {{"redacted", true}, {"chars", runtime::char_count(request.message)}};
  }
  memory::record_conversation_event(**run, "turn_start",
                                    {{"agent_name", entry.name},
                                     {"agent_id", base::to_string(entry.id)},
                                     {"session_id", base::to_string(entry.session_id)},
                                     {"provider", module.starts_with("wasm:") ? "wasm" : "python"},
                                     {"model", module},
                                     {"user_message", std::move(message)}});
  agents_->set_conversation_run(entry.id, *run);
  return *run;
}

KernelOpResult<TurnReport> Kernel::run_llm_turn(const AgentEntry& entry, const AgentId& owner,
                                                MessageRequest& request, const TurnLoop& loop,
                                                const runtime::StreamEventSender* events) {
  const AgentId id = entry.id;
  const std::string agent_text = base::to_string(id);
  std::optional<types::OrchestrationContext> orchestration = request.orchestration;
  if (!orchestration) orchestration = turn_tables_.take_pending_orchestration_context(id);
  // The start of an orchestration, recorded by its root turn once until that turn completes.
  const bool orchestration_root =
      orchestration && orchestration->depth == 0 && orchestration->orchestrator_id == id;
  if (orchestration_root && !turn_tables_.in_flight_contains(orchestration->trace_id)) {
    turn_tables_.in_flight_insert(orchestration->trace_id);
    record_turn_trace(*agents_, *orchestration, id, std::nullopt,
                      TraceEventType::OrchestrationStart{
                          types::orchestration_pattern_json_text(orchestration->pattern),
                          trace_initial_input(request.message)});
  }

  // Quota of the owner.
  types::ResourceQuota quota = entry.manifest.resources;
  if (auto owner_entry = agents_->registry().agent_entry_snapshot(owner)) {
    quota = owner_entry->manifest.resources;
  }

  // Session: the turn's own copy; an absent one starts empty under the entry's id.
  auto stored = memory_->sessions().get_session(entry.session_id);
  if (!stored) return std::unexpected(from_memory_error(stored.error()));
  memory::Session session;
  if (*stored) {
    session = std::move(**stored);
  } else {
    session.id = entry.session_id;
    session.agent_id = id;
  }

  // Budget checks come before every paid call of the turn, the compaction's summary included.
  // The guard reserves the estimate, so concurrent turns do not pass on the same remainder.
  const std::string model_id = entry.manifest.model.model;
  const std::uint64_t est_input =
      session_chars(entry.manifest, session) / 4 + request_tokens(request);
  const double estimate =
      catalog_ ? catalog_list_price_usd(*catalog_, model_id, est_input, kRefusalOutputTokens) : 0.0;
  std::vector<memory::SpendReservation> reservations;
  auto refuse = [&](const memory::SpendRefusal& refusal, bool global,
                    std::string_view source) -> KernelOpResult<TurnReport> {
    const std::string text = cost_refusal_text(
        refusal.reason, global ? std::nullopt : std::optional(base::to_string(owner)),
        refusal.spent, refusal.limit);
    memory::QuotaBlockRecord block{owner, std::string(quota_block_reason(text)), est_input,
                                   kRefusalOutputTokens, estimate};
    if (auto recorded = usage_->insert_quota_block_event(block); !recorded) {
      kLog.warn("Failed to record quota block: " + recorded.error().text(),
                {{"agent_id", agent_text}});
    }
    record_quota_block(entry, request, source, text);
    return std::unexpected(KernelError::of(KernelErrorKind::QuotaExceeded, text));
  };
  {
    auto decision = spend_guard_->reserve_agent(owner, agent_limits(quota), estimate);
    if (!decision) return std::unexpected(from_memory_error(decision.error()));
    if (auto* refusal = std::get_if<memory::SpendRefusal>(&*decision)) {
      return refuse(*refusal, false, "metering.check_quota");
    }
    reservations.push_back(std::move(std::get<memory::SpendReservation>(*decision)));
  }
  {
    auto decision = spend_guard_->reserve_global(global_limits(config().budget), estimate);
    if (!decision) return std::unexpected(from_memory_error(decision.error()));
    if (auto* refusal = std::get_if<memory::SpendRefusal>(&*decision)) {
      return refuse(*refusal, true, "metering.check_global_budget");
    }
    reservations.push_back(std::move(std::get<memory::SpendReservation>(*decision)));
  }

  // Pre-emptive compaction of a large session. The agent's turn lock is held, so no other turn
  // of the agent saves the session meanwhile.
  {
    const std::uint64_t n = session.messages.size();
    const std::uint64_t tokens = session_chars(entry.manifest, session) / 4;
    const auto headroom = agents_->token_quota_headroom(id);
    const bool over_quota = headroom && tokens > saturating_threshold(*headroom) && n >= 5;
    if (n > kCompactionMessageThreshold || tokens > kCompactionTokenThreshold || over_quota) {
      kLog.info("Pre-emptive compaction before LLM call",
                {{"agent_id", agent_text},
                 {"messages", std::to_string(n)},
                 {"estimated_tokens", std::to_string(tokens)}});
      auto report = compact_session(compaction_host(), *memory_, id);
      if (report) {
        kLog.info(*report, {{"agent_id", agent_text}});
        if (auto again = memory_->sessions().get_session(session.id); again && *again) {
          session = std::move(**again);
        }
      } else {
        kLog.warn("Pre-emptive compaction failed: " + report.error(), {{"agent_id", agent_text}});
      }
    }
  }
  const std::size_t messages_before = session.messages.size();

  // Working manifest and workspace.
  types::AgentManifest manifest = entry.manifest;
  if (!manifest.workspace) {
    const auto path = effective_workspaces_dir(config()) / manifest.name;
    if (auto prepared = prepare_agent_workspace(path); prepared) {
      manifest.workspace = path;
      if (auto stored = agents_->update_agent_workspace(id, path); !stored) {
        kLog.warn("Failed to store the backfilled workspace: " + stored.error().display(),
                  {{"agent_id", agent_text}});
      }
    } else {
      kLog.warn("Failed to backfill workspace: " + prepared.error().display(),
                {{"agent_id", agent_text}});
    }
  }

  // Tools: offered only when a dispatch can run them.
  auto dispatch = std::atomic_load(&turn_state_->tool_dispatch);
  std::vector<types::ToolDefinition> tools;
  if (auto defs = effective_llm_tool_definitions(id); defs && dispatch) tools = std::move(*defs);
  // A workflow step in adaptive mode narrows the selection; the list is the turn's from here on
  // (prompt, loop and the selection log line).
  if (request.adaptive_step) {
    runtime::narrow_tools_for_adaptive_step(tools, request.adaptive_step->tool_allowlist,
                                            request.adaptive_step->allow_subagents);
  }

  if (!loop) {
    std::string names;
    for (const auto& tool : tools) {
      names += names.empty() ? "\"" : ", \"";
      names += tool.name + "\"";
    }
    kLog.info("Tools selected for LLM request", {{"agent", entry.name},
                                                 {"agent_id", agent_text},
                                                 {"tool_count", std::to_string(tools.size())},
                                                 {"tool_names", "[" + names + "]"}});
  }

  // The full system prompt, in the turn's copy of the manifest only.
  expand_turn_system_prompt(manifest, TurnPromptSources{.memory = *memory_,
                                                        .agent_id = id,
                                                        .agents = agents_->registry().list(),
                                                        .home_dir = config().home_dir,
                                                        .tools = tools,
                                                        .sender_id = request.sender_id,
                                                        .sender_name = request.sender_name});

  // Model: the pinned model in stable mode, else the routing by task complexity.
  if (config().mode == types::KernelMode::Stable) {
    if (manifest.pinned_model) {
      kLog.info("Stable mode: using pinned model",
                {{"agent", manifest.name}, {"pinned_model", *manifest.pinned_model}});
      manifest.model.model = *manifest.pinned_model;
    }
  } else if (manifest.routing) {
    types::ModelRoutingConfig routing = *manifest.routing;
    if (catalog_) resolve_routing_aliases(routing, *catalog_);
    runtime::CompletionRequest probe;
    probe.model = manifest.model.model;
    probe.messages.push_back(types::Message{types::Role::user, request.message});
    probe.tools = tools;
    probe.system = manifest.model.system_prompt;
    const auto [tier, routed] = route_model(routing, probe);
    const std::string complexity(routing_tier_name(tier));
    kLog.info("Model routing applied",
              {{"agent", manifest.name}, {"complexity", complexity}, {"routed_model", routed}});
    manifest.model.model = routed;
    if (catalog_) {
      if (const auto* found = runtime::find_catalog_model(*catalog_, routed);
          found && found->provider != manifest.model.provider) {
        kLog.info("Model routing changed provider",
                  {{"old", manifest.model.provider}, {"new", found->provider}});
        manifest.model.provider = found->provider;
      }
    }
    agents_->append_product_telemetry(
        "routing_outcomes.jsonl",
        nlohmann::json{
            {"task_complexity", complexity},
            {"provider_kind", std::string(infer_provider_from_model(manifest.model.provider))}});
  }

  // The turn's efficient (prompt compression) mode, with the live adaptive eco settings.
  resolve_efficient_mode(manifest, request.message, orchestration, id);

  // Driver and context window.
  auto driver = agents_->resolve_agent_driver(manifest);
  if (!driver) return std::unexpected(driver.error());
  std::optional<std::uint64_t> context_window;
  if (catalog_) {
    if (const auto* found = runtime::find_catalog_model(*catalog_, manifest.model.model);
        found && found->context_window > 0) {
      context_window = found->context_window;
    }
  }

  // The telemetry run and the mid-turn channels of this turn.
  std::shared_ptr<memory::ConversationRunHandle> run;
  if (const auto state = turn_state_->telemetry.current(); state.store) {
    auto opened = memory::begin_conversation_run(
        state.store, agent_text, base::to_string(session.id), entry.name, request.sender_id,
        request.message, state.config.redact_message_bodies);
    if (opened) run = *opened;
  }
  if (run) agents_->set_conversation_run(id, run);
  const auto channels = agents_->open_turn_channels(id);
  std::stop_source stop;
  agents_->register_running_turn(id, stop);
  std::stop_callback abandoned(request.stop, [&stop] { stop.request_stop(); });
  ScopeExit turn_entries([&] {
    agents_->close_turn_channels(id, channels);
    if (run) agents_->clear_conversation_run(id, run);
    agents_->finish_running_turn(id, stop);
    turn_phases_.remove(id);
  });
  const TurnPhaseReporter phases = make_turn_phase_reporter(
      make_turn_phase_sink(config().turn_watchdog.enabled, turn_phases_, event_bus_), id, events);

  runtime::AgentLoopInputs inputs{.manifest = manifest,
                                  .session = session,
                                  .substrate = *memory_,
                                  .user_message = request.message,
                                  .driver = *driver};
  inputs.user_blocks = request.content_blocks;
  inputs.visibility = request.visibility;
  inputs.kernel = request.kernel_handle ? request.kernel_handle : agents_->handle_for(id);
  inputs.orchestration = orchestration;
  inputs.limits = config().runtime_limits;
  inputs.tools = std::move(tools);
  inputs.context_window_tokens = context_window;
  inputs.btw_queue = channels.notes;
  inputs.redirect_queue = channels.redirects;
  inputs.telemetry = run;
  inputs.stop = stop.get_token();
  if (dispatch) inputs.tool_dispatch = *dispatch;
  inputs.home_dir = config().home_dir;
  inputs.on_phase = phases.on_loop_phase();

  auto output = loop ? loop(inputs) : runtime::run_agent_loop(inputs);
  if (!output) {
    phases.report(runtime::TurnPhase::error());
    if (run) memory::finish_conversation_run_error(*run, output.error().text());
    return std::unexpected(loop_error(output.error()));
  }

  TurnReport report;
  report.result = std::move(*output);
  auto& result = report.result;

  // Canonical session: the turn's new messages.
  if (session.messages.size() > messages_before) {
    std::span<const types::Message> added(session.messages.data() + messages_before,
                                          session.messages.size() - messages_before);
    if (auto appended = memory_->canonical_sessions().append_canonical_session(id, added);
        !appended) {
      record_failure(report, id, "Failed to update canonical session: " + appended.error().text());
    }
  }

  // Mirror and daily note inside the workspace.
  if (manifest.workspace) {
    if (auto mirrored = write_session_jsonl(session, *manifest.workspace / "sessions"); !mirrored) {
      record_failure(report, id,
                     "Failed to write JSONL session mirror: " + mirrored.error().text());
    }
    append_daily_memory_note(*manifest.workspace, result.response);
  }

  // Cost of the turn: nothing for a free model, what the provider charged when it said so,
  // else the catalog's list price.
  const std::string model = result.fallback_model.value_or(manifest.model.model);
  const std::string provider = result.fallback_provider.value_or(manifest.model.provider);
  double turn_cost = 0.0;
  if (!is_free_model(model)) {
    if (result.cost_usd) {
      turn_cost = std::max(0.0, *result.cost_usd);
    } else if (catalog_) {
      turn_cost = catalog_list_price_usd(*catalog_, model, result.total_usage.input_tokens,
                                         result.total_usage.output_tokens);
    }
  }

  memory::UsageRecord usage;
  usage.agent_id = owner;
  usage.model = model;
  usage.input_tokens = result.total_usage.input_tokens;
  usage.output_tokens = result.total_usage.output_tokens;
  usage.cost_usd = turn_cost;
  usage.tool_calls = result.iterations == 0 ? 0 : result.iterations - 1;
  if (auto mission = mission_attribution_for(agent_text)) {
    usage.mission_id = mission->first;
    usage.feature_id = mission->second;
  }
  if (auto recorded = usage_->record_usage(usage); !recorded) {
    record_failure(report, id, "Failed to record usage: " + recorded.error().text());
  }
  reservations.clear();  // the spend is stored now; the estimates are released

  // Eco compression row, after every turn whatever the mode.
  const std::uint64_t original = request.message.size() / 4 + 1;
  const std::uint64_t compressed =
      result.compressed_input ? result.compressed_input->size() / 4 + 1 : original;
  {
    memory::CompressionEventRecord eco;
    eco.mode = efficient_mode_of(manifest);
    eco.model = model;
    eco.provider = provider;
    eco.agent_id = owner;
    eco.semantic_preservation_score = result.compression_semantic_score;
    eco.original_tokens_est = original;
    eco.compressed_tokens_est = compressed;
    eco.input_tokens_saved = original > compressed ? original - compressed : 0;
    eco.billed_input_tokens = result.total_usage.input_tokens;
    eco.savings_pct = result.compression_savings_pct;
    (void)usage_->record_compression_event(eco);
  }

  // The adaptive-eco snapshot of the turn, when the loop made one.
  if (result.adaptive_eco_effective_mode) {
    memory::AdaptiveEcoEventRecord snapshot;
    snapshot.effective_mode = *result.adaptive_eco_effective_mode;
    snapshot.recommended_mode =
        result.adaptive_eco_recommended_mode.value_or(*result.adaptive_eco_effective_mode);
    snapshot.reason_codes = result.adaptive_eco_reason_codes.value_or(std::vector<std::string>{});
    snapshot.provider = provider;
    snapshot.model = model;
    snapshot.agent_id = owner;
    snapshot.semantic_preservation_score = result.compression_semantic_score;
    snapshot.adaptive_confidence = result.adaptive_confidence;
    snapshot.counterfactual = result.eco_counterfactual;
    (void)usage_->record_adaptive_eco_event(snapshot);
  }

  // How the reply was produced, on the turn's newest assistant message, and the session saved
  // with it (the loop's own save came before).
  {
    TurnHostFigures figures;
    figures.compression_savings_pct = result.compression_savings_pct;
    figures.input_tokens = result.total_usage.input_tokens;
    figures.output_tokens = result.total_usage.output_tokens;
    figures.turn_wall_ms = result.latency_ms;
    figures.original_tokens_est = original;
    figures.compressed_tokens_est = compressed;
    if (result.adaptive_confidence) figures.adaptive_confidence = *result.adaptive_confidence;
    if (result.eco_counterfactual) {
      auto parsed = nlohmann::json::parse(
          memory::eco_counterfactual_json(*result.eco_counterfactual), nullptr, false);
      if (!parsed.is_discarded()) figures.eco_counterfactual = std::move(parsed);
    }
    attach_turn_host_meta(session.messages, messages_before, build_turn_host_meta(figures));
    if (auto saved = memory_->sessions().save_session(session); !saved) {
      record_failure(
          report, id,
          "Failed to save session after attaching turn host_meta: " + saved.error().text());
    }
  }

  // A streaming turn whose session has grown past the token threshold compacts it now, while
  // the agent's turn lock is still held (so no later turn's save can be overwritten by it),
  // and only when the budgets still allow the summary's model call.
  if (loop) {
    std::uint64_t chars = 0;
    for (const auto& message : session.messages) {
      chars += types::message_text_len(message.content) + 16;
    }
    if (chars / 4 > kCompactionTokenThreshold) {
      kLog.info("Post-loop compaction triggered",
                {{"agent_id", agent_text}, {"estimated_tokens", std::to_string(chars / 4)}});
      auto agent_budget = spend_guard_->reserve_agent(owner, agent_limits(quota), 0.0);
      auto global_budget = spend_guard_->reserve_global(global_limits(config().budget), 0.0);
      const bool allowed = agent_budget && global_budget &&
                           std::holds_alternative<memory::SpendReservation>(*agent_budget) &&
                           std::holds_alternative<memory::SpendReservation>(*global_budget);
      if (!allowed) {
        kLog.warn("Post-loop compaction failed: the budget does not allow it",
                  {{"agent_id", agent_text}});
      } else if (auto compacted = compact_session(compaction_host(), *memory_, id); !compacted) {
        kLog.warn("Post-loop compaction failed: " + compacted.error(), {{"agent_id", agent_text}});
      }
    }
  }

  // Cost shown to the caller, as the usage footer decides.
  const auto footer = config().usage_footer;
  const bool show_cost =
      footer == types::UsageFooterMode::Cost || footer == types::UsageFooterMode::Full;
  result.cost_usd = show_cost && turn_cost > 0 ? std::optional(turn_cost) : std::nullopt;

  // The turn's part of an orchestration; its root also closes the whole trace.
  if (orchestration) {
    const auto& chain = orchestration->call_chain;
    const std::optional<AgentId> parent =
        chain.size() >= 2 ? std::optional(chain[chain.size() - 2]) : std::nullopt;
    record_turn_trace(*agents_, *orchestration, id, parent,
                      TraceEventType::AgentCompleted{
                          result.response.size(), result.total_usage.input_tokens,
                          result.total_usage.output_tokens, result.latency_ms, turn_cost});
    if (orchestration_root) {
      const auto traces = agents_->orchestration_traces();
      if (auto summary = trace_cost_summary(std::span(traces), orchestration->trace_id)) {
        std::vector<AgentId> agents_used;
        for (const auto& cost : summary->by_agent) agents_used.push_back(cost.agent_id);
        record_turn_trace(*agents_, *orchestration, id, std::nullopt,
                          TraceEventType::OrchestrationComplete{
                              summary->total_tokens, summary->total_cost_usd,
                              summary->total_duration_ms, std::move(agents_used)});
      }
      turn_tables_.in_flight_remove(orchestration->trace_id);
    }
  }

  if (run) {
    nlohmann::json outcome{{"outcome", runtime::agent_loop_outcome_name(result.outcome)},
                           {"input_tokens", result.total_usage.input_tokens},
                           {"output_tokens", result.total_usage.output_tokens},
                           {"estimated_cost_usd", turn_cost}};
    if (!report.record_failures.empty()) outcome["record_failures"] = report.record_failures;
    memory::finish_conversation_run_ok(*run, std::move(outcome));
  }
  return report;
}

}  // namespace velmiros::kernel
