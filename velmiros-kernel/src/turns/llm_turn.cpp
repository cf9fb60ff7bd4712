// The kernel's LLM turn of an agent, one step per function: the start of an orchestration, the
// owner's quota, the turn's session, the budget reservations, pre-emptive compaction, the
// working manifest (workspace, tools, system prompt, model routing, eco mode), the driver, the
// telemetry run and the loop; then what the turn leaves behind (canonical session, mirror and
// daily note, usage, eco rows, host metadata, post-loop compaction, shown cost, orchestration
// trace, telemetry outcome).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "turn_support.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"
#include "velmiros/kernel/agents/agent_workspace.hpp"
#include "velmiros/kernel/agents/orchestration_trace.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/store_warning.hpp"
#include "velmiros/kernel/turns/daily_memory_note.hpp"
#include "velmiros/kernel/turns/metering.hpp"
#include "velmiros/kernel/turns/turn_host_meta.hpp"
#include "velmiros/kernel/turns/turn_prompt.hpp"
#include "velmiros/memory/conversation_telemetry.hpp"
#include "velmiros/memory/eco_counterfactual.hpp"
#include "velmiros/runtime/compaction/context_overflow.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/loop/agent_loop_streaming.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/types/message.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace velmiros::kernel {
namespace {

using turn_support::kRefusalOutputTokens;
using turn_support::request_tokens;
using turn_support::ScopeExit;

const base::Logger kLog{"velmiros_kernel::kernel"};

constexpr std::uint64_t kCompactionMessageThreshold = 30;
constexpr std::uint64_t kCompactionTokenThreshold = 140'000;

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
  return manifest.model.system_prompt.size() + runtime::history_bytes(session.messages);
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

// One LLM turn of an agent: what its steps share. Lives for one call of Kernel::run_llm_turn.
class LlmTurn {
 public:
  LlmTurn(Kernel& kernel, const AgentEntry& entry, const AgentId& owner, MessageRequest& request,
          const TurnLoop& loop, const runtime::StreamEventSender* events)
      : kernel_(kernel),
        entry_(entry),
        owner_(owner),
        request_(request),
        loop_(loop),
        events_(events),
        id_(entry.id),
        agent_text_(base::to_string(entry.id)) {}

  KernelOpResult<TurnReport> run();

 private:
  const types::KernelConfig& config() const { return kernel_.config(); }

  // Before the loop.
  void begin_orchestration();
  void take_owner_quota();
  KernelOpResult<void> load_session();
  KernelOpResult<void> reserve_budget();
  KernelOpResult<void> refuse(const memory::SpendRefusal& refusal, bool global,
                              std::string_view source);
  void compact_large_session();
  void prepare_workspace();
  void select_tools();
  void choose_model();
  KernelOpResult<void> resolve_driver();
  void open_telemetry_run();
  KernelOpResult<runtime::AgentLoopResult> run_loop(const AgentTable::TurnChannels& channels,
                                                    const std::stop_source& stop,
                                                    const TurnPhaseReporter& phases);

  // After it.
  void record_transcripts(TurnReport& report);
  double turn_cost(const runtime::AgentLoopResult& result) const;
  void record_usage(TurnReport& report, double cost);
  void record_eco(const runtime::AgentLoopResult& result);
  void attach_host_meta(TurnReport& report);
  void compact_after_streaming();
  void record_orchestration_end(const runtime::AgentLoopResult& result, double cost);
  void finish_telemetry_run(const TurnReport& report, double cost);

  Kernel& kernel_;
  const AgentEntry& entry_;
  const AgentId& owner_;
  MessageRequest& request_;
  const TurnLoop& loop_;
  const runtime::StreamEventSender* events_;
  const AgentId id_;
  const std::string agent_text_;

  std::optional<types::OrchestrationContext> orchestration_;
  bool orchestration_root_ = false;
  types::ResourceQuota quota_;
  memory::Session session_;
  std::uint64_t est_input_ = 0;
  double estimate_ = 0.0;
  std::vector<memory::SpendReservation> reservations_;
  std::size_t messages_before_ = 0;
  types::AgentManifest manifest_;
  std::shared_ptr<const runtime::ToolDispatch> dispatch_;
  std::vector<types::ToolDefinition> tools_;
  runtime::SharedLlmDriver driver_;
  std::optional<std::uint64_t> context_window_;
  std::shared_ptr<memory::ConversationRunHandle> run_;
  // The model and provider that answered, and the token estimates of the user message.
  std::string model_;
  std::string provider_;
  std::uint64_t original_tokens_ = 0;
  std::uint64_t compressed_tokens_ = 0;
};

KernelOpResult<TurnReport> Kernel::run_llm_turn(const AgentEntry& entry, const AgentId& owner,
                                                MessageRequest& request, const TurnLoop& loop,
                                                const runtime::StreamEventSender* events) {
  return LlmTurn(*this, entry, owner, request, loop, events).run();
}

KernelOpResult<TurnReport> LlmTurn::run() {
  begin_orchestration();
  take_owner_quota();
  VELMIROS_TRY_STATUS(load_session());
  VELMIROS_TRY_STATUS(reserve_budget());
  compact_large_session();
  messages_before_ = session_.messages.size();
  prepare_workspace();
  select_tools();
  // The full system prompt, in the turn's copy of the manifest only.
  expand_turn_system_prompt(manifest_,
                            TurnPromptSources{.memory = *kernel_.memory_,
                                              .agent_id = id_,
                                              .agents = kernel_.agents_->registry().list(),
                                              .home_dir = config().home_dir,
                                              .tools = tools_,
                                              .sender_id = request_.sender_id,
                                              .sender_name = request_.sender_name,
                                              .session_id = session_.id,
                                              .mcp_tools = kernel_.mcp_tool_definitions(),
                                              .mcp_servers = kernel_.mcp_server_names(),
                                              .mcp_connections =
                                                  kernel_.mcp_ ? kernel_.mcp_->connections()
                                                               : nullptr});
  choose_model();
  // The turn's efficient (prompt compression) mode, with the live adaptive eco settings.
  kernel_.resolve_efficient_mode(manifest_, request_.message, orchestration_, id_);
  VELMIROS_TRY_STATUS(resolve_driver());
  open_telemetry_run();

  // The mid-turn channels of this turn and its entry among the running turns, until the turn's
  // outcome is recorded.
  auto& agents = *kernel_.agents_;
  const auto channels = agents.open_turn_channels(id_);
  std::stop_source stop;
  agents.register_running_turn(id_, stop);
  std::stop_callback abandoned(request_.stop, [&stop] { stop.request_stop(); });
  ScopeExit turn_entries([&] {
    agents.close_turn_channels(id_, channels);
    if (run_) agents.clear_conversation_run(id_, run_);
    agents.finish_running_turn(id_, stop);
    kernel_.turn_phases_.remove(id_);
  });
  const TurnPhaseReporter phases =
      make_turn_phase_reporter(make_turn_phase_sink(config().turn_watchdog.enabled,
                                                    kernel_.turn_phases_, kernel_.event_bus_),
                               id_, events_);

  auto output = run_loop(channels, stop, phases);
  if (!output) return std::unexpected(output.error());
  TurnReport report;
  report.result = std::move(*output);
  auto& result = report.result;
  record_transcripts(report);
  const double cost = turn_cost(result);
  record_usage(report, cost);
  record_eco(result);
  attach_host_meta(report);
  compact_after_streaming();
  // Cost shown to the caller, as the usage footer decides.
  const auto footer = config().usage_footer;
  const bool show_cost =
      footer == types::UsageFooterMode::Cost || footer == types::UsageFooterMode::Full;
  result.cost_usd = show_cost && cost > 0 ? std::optional(cost) : std::nullopt;
  record_orchestration_end(result, cost);
  finish_telemetry_run(report, cost);
  return report;
}

void LlmTurn::begin_orchestration() {
  orchestration_ = request_.orchestration;
  if (!orchestration_)
    orchestration_ = kernel_.turn_tables_.take_pending_orchestration_context(id_);
  // What a spawn or a claimed task left for the agent's next turn.
  if (!orchestration_) orchestration_ = kernel_.agents_->take_orchestration_context(id_);
  // The start of an orchestration, recorded by its root turn once until that turn completes.
  orchestration_root_ =
      orchestration_ && orchestration_->depth == 0 && orchestration_->orchestrator_id == id_;
  if (orchestration_root_ && !kernel_.turn_tables_.in_flight_contains(orchestration_->trace_id)) {
    kernel_.turn_tables_.in_flight_insert(orchestration_->trace_id);
    record_turn_trace(*kernel_.agents_, *orchestration_, id_, std::nullopt,
                      TraceEventType::OrchestrationStart{
                          types::orchestration_pattern_json_text(orchestration_->pattern),
                          trace_initial_input(request_.message)});
  }
}

void LlmTurn::take_owner_quota() {
  quota_ = entry_.manifest.resources;
  if (auto owner_entry = kernel_.agents_->registry().agent_entry_snapshot(owner_)) {
    quota_ = owner_entry->manifest.resources;
  }
}

KernelOpResult<void> LlmTurn::load_session() {
  // The turn's own copy; an absent one starts empty under the entry's id.
  auto stored = kernel_.memory_->sessions().get_session(entry_.session_id);
  if (!stored) return std::unexpected(from_memory_error(stored.error()));
  if (*stored) {
    session_ = std::move(**stored);
  } else {
    session_.id = entry_.session_id;
    session_.agent_id = id_;
  }
  return {};
}

KernelOpResult<void> LlmTurn::reserve_budget() {
  // Budget checks come before every paid call of the turn, the compaction's summary included.
  // The guard reserves the estimate, so concurrent turns do not pass on the same remainder.
  const std::string model_id = entry_.manifest.model.model;
  est_input_ = vesk::compression::tokens_of_bytes(session_chars(entry_.manifest, session_)) +
               request_tokens(request_);
  estimate_ = kernel_.catalog_ ? catalog_list_price_usd(*kernel_.catalog_, model_id, est_input_,
                                                        kRefusalOutputTokens)
                               : 0.0;
  {
    auto decision = kernel_.spend_guard_->reserve_agent(owner_, agent_limits(quota_), estimate_);
    if (!decision) return std::unexpected(from_memory_error(decision.error()));
    if (auto* refusal = std::get_if<memory::SpendRefusal>(&*decision)) {
      return refuse(*refusal, false, "metering.check_quota");
    }
    reservations_.push_back(std::move(std::get<memory::SpendReservation>(*decision)));
  }
  {
    auto decision =
        kernel_.spend_guard_->reserve_global(global_limits(kernel_.global_budget()), estimate_);
    if (!decision) return std::unexpected(from_memory_error(decision.error()));
    if (auto* refusal = std::get_if<memory::SpendRefusal>(&*decision)) {
      return refuse(*refusal, true, "metering.check_global_budget");
    }
    reservations_.push_back(std::move(std::get<memory::SpendReservation>(*decision)));
  }
  return {};
}

KernelOpResult<void> LlmTurn::refuse(const memory::SpendRefusal& refusal, bool global,
                                     std::string_view source) {
  const std::string text = cost_refusal_text(
      refusal.reason, global ? std::nullopt : std::optional(base::to_string(owner_)), refusal.spent,
      refusal.limit);
  memory::QuotaBlockRecord block{owner_, std::string(quota_block_reason(text)), est_input_,
                                 kRefusalOutputTokens, estimate_};
  warn_if_store_failed(kernel_.usage_->insert_quota_block_event(block), "record quota block", id_);
  kernel_.record_quota_block(entry_, request_, source, text);
  return std::unexpected(KernelError::of(KernelErrorKind::QuotaExceeded, text));
}

void LlmTurn::compact_large_session() {
  // The agent's turn lock is held, so no other turn of the agent saves the session meanwhile.
  const std::uint64_t n = session_.messages.size();
  const std::uint64_t tokens =
      vesk::compression::tokens_of_bytes(session_chars(entry_.manifest, session_));
  const auto headroom = kernel_.agents_->token_quota_headroom(owner_);
  const bool over_quota = headroom && tokens > saturating_threshold(*headroom) && n >= 5;
  if (n <= kCompactionMessageThreshold && tokens <= kCompactionTokenThreshold && !over_quota) {
    return;
  }
  kLog.info("Pre-emptive compaction before LLM call",
            {{"agent_id", agent_text_},
             {"messages", std::to_string(n)},
             {"estimated_tokens", std::to_string(tokens)}});
  auto report = compact_session(kernel_.compaction_host(), *kernel_.memory_, id_);
  if (report) {
    kLog.info(*report, {{"agent_id", agent_text_}});
    if (auto again = kernel_.memory_->sessions().get_session(session_.id); again && *again) {
      session_ = std::move(**again);
    }
  } else {
    kLog.warn("Pre-emptive compaction failed: " + report.error(), {{"agent_id", agent_text_}});
  }
}

void LlmTurn::prepare_workspace() {
  // The working manifest; an agent without a workspace gets its default one.
  manifest_ = entry_.manifest;
  if (manifest_.workspace) return;
  const auto path = effective_workspaces_dir(config()) / manifest_.name;
  if (auto prepared = prepare_agent_workspace(path); prepared) {
    manifest_.workspace = path;
    if (auto stored = kernel_.agents_->update_agent_workspace(id_, path); !stored) {
      kLog.warn("Failed to store the backfilled workspace: " + stored.error().text(),
                {{"agent_id", agent_text_}});
    }
  } else {
    kLog.warn("Failed to backfill workspace: " + prepared.error().text(),
              {{"agent_id", agent_text_}});
  }
}

void LlmTurn::select_tools() {
  // Tools: offered only when a dispatch can run them.
  dispatch_ = std::atomic_load(&kernel_.turn_state_->tool_dispatch);
  if (auto defs = kernel_.effective_llm_tool_definitions(id_); defs && dispatch_) {
    tools_ = std::move(*defs);
  }
  // A workflow step in adaptive mode narrows the selection; the list is the turn's from here on
  // (prompt, loop and the selection log line).
  if (request_.adaptive_step) {
    runtime::narrow_tools_for_adaptive_step(tools_, request_.adaptive_step->tool_allowlist,
                                            request_.adaptive_step->allow_subagents);
  }
  if (loop_) return;
  std::string names;
  for (const auto& tool : tools_) {
    names += names.empty() ? "\"" : ", \"";
    names += tool.name + "\"";
  }
  kLog.info("Tools selected for LLM request", {{"agent", entry_.name},
                                               {"agent_id", agent_text_},
                                               {"tool_count", std::to_string(tools_.size())},
                                               {"tool_names", "[" + names + "]"}});
}

void LlmTurn::choose_model() {
  // The pinned model in stable mode, else the routing by task complexity.
  if (config().mode == types::KernelMode::Stable) {
    if (manifest_.pinned_model) {
      kLog.info("Stable mode: using pinned model",
                {{"agent", manifest_.name}, {"pinned_model", *manifest_.pinned_model}});
      manifest_.model.model = *manifest_.pinned_model;
    }
    return;
  }
  if (!manifest_.routing) return;
  const auto& catalog = kernel_.catalog_;
  types::ModelRoutingConfig routing = *manifest_.routing;
  if (catalog) resolve_routing_aliases(routing, *catalog);
  runtime::CompletionRequest probe;
  probe.model = manifest_.model.model;
  probe.messages.push_back(types::Message{types::Role::user, request_.message});
  probe.tools = tools_;
  probe.system = manifest_.model.system_prompt;
  const auto [tier, routed] = route_model(routing, probe);
  const std::string complexity(routing_tier_name(tier));
  kLog.info("Model routing applied",
            {{"agent", manifest_.name}, {"complexity", complexity}, {"routed_model", routed}});
  manifest_.model.model = routed;
  if (catalog) {
    if (const auto* found = runtime::find_catalog_model(*catalog, routed);
        found && found->provider != manifest_.model.provider) {
      kLog.info("Model routing changed provider",
                {{"old", manifest_.model.provider}, {"new", found->provider}});
      manifest_.model.provider = found->provider;
    }
  }
  kernel_.agents_->append_product_telemetry(
      "routing_outcomes.jsonl",
      nlohmann::json{
          {"task_complexity", complexity},
          {"provider_kind", std::string(infer_provider_from_model(manifest_.model.provider))}});
}

KernelOpResult<void> LlmTurn::resolve_driver() {
  // Driver and context window.
  auto driver = kernel_.agents_->resolve_agent_driver(manifest_);
  if (!driver) return std::unexpected(driver.error());
  driver_ = std::move(*driver);
  if (kernel_.catalog_) {
    if (const auto* found = runtime::find_catalog_model(*kernel_.catalog_, manifest_.model.model);
        found && found->context_window > 0) {
      context_window_ = found->context_window;
    }
  }
  return {};
}

void LlmTurn::open_telemetry_run() {
  if (const auto state = kernel_.turn_state_->telemetry.current(); state.store) {
    auto opened = memory::begin_conversation_run(
        state.store, agent_text_, base::to_string(session_.id), entry_.name, request_.sender_id,
        request_.message, state.config.redact_message_bodies);
    if (opened) run_ = *opened;
  }
  if (run_) kernel_.agents_->set_conversation_run(id_, run_);
}

KernelOpResult<runtime::AgentLoopResult> LlmTurn::run_loop(const AgentTable::TurnChannels& channels,
                                                           const std::stop_source& stop,
                                                           const TurnPhaseReporter& phases) {
  runtime::AgentLoopInputs inputs{.manifest = manifest_,
                                  .session = session_,
                                  .substrate = *kernel_.memory_,
                                  .user_message = request_.message,
                                  .driver = driver_};
  inputs.user_blocks = request_.content_blocks;
  inputs.visibility = request_.visibility;
  inputs.kernel =
      request_.kernel_handle ? request_.kernel_handle : kernel_.agents_->handle_for(id_);
  inputs.orchestration = orchestration_;
  inputs.limits = config().runtime_limits;
  inputs.tools = std::move(tools_);
  inputs.context_window_tokens = context_window_;
  inputs.btw_queue = channels.notes;
  inputs.redirect_queue = channels.redirects;
  inputs.telemetry = run_;
  inputs.stop = stop.get_token();
  if (dispatch_) inputs.tool_dispatch = *dispatch_;
  inputs.home_dir = config().home_dir;
  inputs.on_phase = phases.on_loop_phase();
  // The agent's own memory graph: recalled into the prompt, written after the turn.
  inputs.memory_controls =
      runtime::resolve_graph_memory_controls(manifest_, agent_text_, config().home_dir);
  if (auto graph = runtime::AgentGraphMemoryWriter::open(
          config().home_dir, agent_text_, runtime::kernel_graph_memory_notify(inputs.kernel))) {
    inputs.graph_memory = std::move(*graph);
  } else {
    inputs.graph_memory = nullptr;
    inputs.graph_memory_error = graph.error();
  }

  auto output = loop_ ? loop_(inputs) : runtime::run_agent_loop(inputs);
  if (!output) {
    phases.report(runtime::TurnPhase::error());
    if (run_) memory::finish_conversation_run_error(*run_, output.error().text());
    return std::unexpected(loop_error(output.error()));
  }
  return std::move(*output);
}

void LlmTurn::record_transcripts(TurnReport& report) {
  // Canonical session: the turn's new messages.
  if (session_.messages.size() > messages_before_) {
    std::span<const types::Message> added(session_.messages.data() + messages_before_,
                                          session_.messages.size() - messages_before_);
    if (auto appended = kernel_.memory_->canonical_sessions().append_canonical_session(id_, added);
        !appended) {
      record_failure(report, id_, "Failed to update canonical session: " + appended.error().text());
    }
  }
  // Mirror and daily note inside the workspace.
  if (manifest_.workspace) {
    if (auto mirrored = write_session_jsonl(session_, *manifest_.workspace / "sessions");
        !mirrored) {
      record_failure(report, id_,
                     "Failed to write JSONL session mirror: " + mirrored.error().text());
    }
    append_daily_memory_note(*manifest_.workspace, report.result.response);
  }
}

double LlmTurn::turn_cost(const runtime::AgentLoopResult& result) const {
  // Nothing for a free model, what the provider charged when it said so, else the catalog's
  // list price.
  const std::string model = result.fallback_model.value_or(manifest_.model.model);
  if (is_free_model(model)) return 0.0;
  if (result.cost_usd) return std::max(0.0, *result.cost_usd);
  if (kernel_.catalog_) {
    return catalog_list_price_usd(*kernel_.catalog_, model, result.total_usage.input_tokens,
                                  result.total_usage.output_tokens);
  }
  return 0.0;
}

void LlmTurn::record_usage(TurnReport& report, double cost) {
  const auto& result = report.result;
  model_ = result.fallback_model.value_or(manifest_.model.model);
  provider_ = result.fallback_provider.value_or(manifest_.model.provider);
  memory::UsageRecord usage;
  usage.agent_id = owner_;
  usage.model = model_;
  usage.input_tokens = result.total_usage.input_tokens;
  usage.output_tokens = result.total_usage.output_tokens;
  usage.cost_usd = cost;
  usage.tool_calls = result.iterations == 0 ? 0 : result.iterations - 1;
  if (auto mission = mission_attribution_for(agent_text_)) {
    usage.mission_id = mission->first;
    usage.feature_id = mission->second;
  }
  if (auto recorded = kernel_.usage_->record_usage(usage); !recorded) {
    record_failure(report, id_, "Failed to record usage: " + recorded.error().text());
  }
  reservations_.clear();  // the spend is stored now; the estimates are released
}

void LlmTurn::record_eco(const runtime::AgentLoopResult& result) {
  // Eco compression row, after every turn whatever the mode.
  original_tokens_ = vesk::compression::estimate_tokens(request_.message);
  compressed_tokens_ = result.compressed_input
                           ? vesk::compression::estimate_tokens(*result.compressed_input)
                           : original_tokens_;
  {
    memory::CompressionEventRecord eco;
    eco.mode = efficient_mode_of(manifest_);
    eco.model = model_;
    eco.provider = provider_;
    eco.agent_id = owner_;
    eco.semantic_preservation_score = result.compression_semantic_score;
    eco.original_tokens_est = original_tokens_;
    eco.compressed_tokens_est = compressed_tokens_;
    eco.input_tokens_saved =
        original_tokens_ > compressed_tokens_ ? original_tokens_ - compressed_tokens_ : 0;
    eco.billed_input_tokens = result.total_usage.input_tokens;
    eco.savings_pct = result.compression_savings_pct;
    warn_if_store_failed(kernel_.usage_->record_compression_event(eco),
                         "record the compression event", id_);
  }
  // The adaptive-eco snapshot of the turn, when the loop made one.
  if (result.adaptive_eco_effective_mode) {
    memory::AdaptiveEcoEventRecord snapshot;
    snapshot.effective_mode = *result.adaptive_eco_effective_mode;
    snapshot.recommended_mode =
        result.adaptive_eco_recommended_mode.value_or(*result.adaptive_eco_effective_mode);
    snapshot.reason_codes = result.adaptive_eco_reason_codes.value_or(std::vector<std::string>{});
    snapshot.provider = provider_;
    snapshot.model = model_;
    snapshot.agent_id = owner_;
    snapshot.semantic_preservation_score = result.compression_semantic_score;
    snapshot.adaptive_confidence = result.adaptive_confidence;
    snapshot.counterfactual = result.eco_counterfactual;
    warn_if_store_failed(kernel_.usage_->record_adaptive_eco_event(snapshot),
                         "record the adaptive eco event", id_);
  }
}

void LlmTurn::attach_host_meta(TurnReport& report) {
  // How the reply was produced, on the turn's newest assistant message, and the session saved
  // with it (the loop's own save came before).
  const auto& result = report.result;
  TurnHostFigures figures;
  figures.compression_savings_pct = result.compression_savings_pct;
  figures.input_tokens = result.total_usage.input_tokens;
  figures.output_tokens = result.total_usage.output_tokens;
  figures.turn_wall_ms = result.latency_ms;
  figures.original_tokens_est = original_tokens_;
  figures.compressed_tokens_est = compressed_tokens_;
  if (result.adaptive_confidence) figures.adaptive_confidence = *result.adaptive_confidence;
  if (result.eco_counterfactual) {
    auto parsed = nlohmann::json::parse(memory::eco_counterfactual_json(*result.eco_counterfactual),
                                        nullptr, false);
    if (!parsed.is_discarded()) figures.eco_counterfactual = std::move(parsed);
  }
  attach_turn_host_meta(session_.messages, messages_before_, build_turn_host_meta(figures));
  if (auto saved = kernel_.memory_->sessions().save_session(session_); !saved) {
    record_failure(
        report, id_,
        "Failed to save session after attaching turn host_meta: " + saved.error().text());
  }
}

void LlmTurn::compact_after_streaming() {
  // A streaming turn whose session has grown past the token threshold compacts it now, while
  // the agent's turn lock is still held (so no later turn's save can be overwritten by it),
  // and only when the budgets still allow the summary's model call.
  if (!loop_) return;
  const std::uint64_t tokens =
      vesk::compression::tokens_of_bytes(runtime::history_bytes(session_.messages));
  if (tokens <= kCompactionTokenThreshold) return;
  kLog.info("Post-loop compaction triggered",
            {{"agent_id", agent_text_}, {"estimated_tokens", std::to_string(tokens)}});
  auto agent_budget = kernel_.spend_guard_->reserve_agent(owner_, agent_limits(quota_), 0.0);
  auto global_budget =
      kernel_.spend_guard_->reserve_global(global_limits(kernel_.global_budget()), 0.0);
  const bool allowed = agent_budget && global_budget &&
                       std::holds_alternative<memory::SpendReservation>(*agent_budget) &&
                       std::holds_alternative<memory::SpendReservation>(*global_budget);
  if (!allowed) {
    kLog.warn("Post-loop compaction failed: the budget does not allow it",
              {{"agent_id", agent_text_}});
  } else if (auto compacted = compact_session(kernel_.compaction_host(), *kernel_.memory_, id_);
             !compacted) {
    kLog.warn("Post-loop compaction failed: " + compacted.error(), {{"agent_id", agent_text_}});
  }
}

void LlmTurn::record_orchestration_end(const runtime::AgentLoopResult& result, double cost) {
  // The turn's part of an orchestration; its root also closes the whole trace.
  if (!orchestration_) return;
  auto& agents = *kernel_.agents_;
  const auto& chain = orchestration_->call_chain;
  const std::optional<AgentId> parent =
      chain.size() >= 2 ? std::optional(chain[chain.size() - 2]) : std::nullopt;
  record_turn_trace(
      agents, *orchestration_, id_, parent,
      TraceEventType::AgentCompleted{result.response.size(), result.total_usage.input_tokens,
                                     result.total_usage.output_tokens, result.latency_ms, cost});
  if (!orchestration_root_) return;
  const auto traces = agents.orchestration_traces();
  if (auto summary = trace_cost_summary(std::span(traces), orchestration_->trace_id)) {
    std::vector<AgentId> agents_used;
    for (const auto& entry : summary->by_agent) agents_used.push_back(entry.agent_id);
    record_turn_trace(
        agents, *orchestration_, id_, std::nullopt,
        TraceEventType::OrchestrationComplete{summary->total_tokens, summary->total_cost_usd,
                                              summary->total_duration_ms, std::move(agents_used)});
  }
  kernel_.turn_tables_.in_flight_remove(orchestration_->trace_id);
}

void LlmTurn::finish_telemetry_run(const TurnReport& report, double cost) {
  if (!run_) return;
  const auto& result = report.result;
  nlohmann::json outcome{{"outcome", runtime::agent_loop_outcome_name(result.outcome)},
                         {"input_tokens", result.total_usage.input_tokens},
                         {"output_tokens", result.total_usage.output_tokens},
                         {"estimated_cost_usd", cost}};
  if (!report.record_failures.empty()) outcome["record_failures"] = report.record_failures;
  memory::finish_conversation_run_ok(*run_, std::move(outcome));
}

}  // namespace velmiros::kernel
