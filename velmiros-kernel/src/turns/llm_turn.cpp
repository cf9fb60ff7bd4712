// The kernel's LLM turn of an agent, one step per function: the start of an orchestration, the
// owner's quota, the turn's session, the budget reservations, pre-emptive compaction, the
// working manifest (workspace, tools, system prompt, model routing, eco mode), the driver, the
// telemetry run and the loop; then what the turn leaves behind (canonical session, mirror and
// daily note, usage, eco rows, host metadata, post-loop compaction, shown cost, orchestration
// trace, telemetry outcome).
#include "llm_turn.hpp"

#include "velmiros/kernel/agents/terminal_operations.hpp"
#include "velmiros/kernel/triggers/trigger_engine.hpp"
#include "velmiros/kernel/turns/effective_runtime_limits.hpp"
#include "velmiros/runtime/prompt/workspace_context.hpp"
#include "velmiros/runtime/text_guards.hpp"

namespace velmiros::kernel {
namespace {

using turn_support::ScopeExit;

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

}  // namespace

KernelOpResult<TurnReport> Kernel::run_llm_turn(
    const AgentEntry& entry, types::AgentManifest&& manifest, const AgentId& owner,
    MessageRequest& request, const TurnLoop& loop, const runtime::StreamEventSender* events,
    memory::TurnWrites& writes, const TurnClose& close) {
  return LlmTurn(*this, entry, std::move(manifest), owner, request, loop, events, writes, close)
      .run();
}

KernelOpResult<TurnReport> LlmTurn::run() {
  begin_orchestration();
  take_owner_quota();
  VELMIROS_TRY_STATUS(load_session());
  VELMIROS_TRY_STATUS(reserve_budget());
  compact_large_session();
  messages_before_ = session_.messages.size();
  prepare_workspace();
  {
    // The skills' folders and the prompt's files are looked at as of one moment, after the
    // workspace is in place: one read of the change queue for both (nothing in between writes
    // those files).
    runtime::StampMemo prompt_looks;
    select_tools(prompt_looks);
    const bool guest = request_.guest.has_value();
    // The full system prompt, in the turn's copy of the manifest only.
    auto readiness = expand_turn_system_prompt(
        manifest_,
        TurnPromptSources{
            .memory = *kernel_.memory_,
            .agent_id = id_,
            .peer_agents = peer_lines_of(kernel_.agents_->registry().summaries()),
            .home_dir = config().home_dir,
            .tools = tools_,
            .sender_id = request_.sender_id,
            .sender_name = request_.sender_name,
            .session_id = session_.id,
            .mcp_tools =
                guest ? std::vector<types::ToolDefinition>{} : kernel_.mcp_tool_definitions(),
            .mcp_servers = guest ? std::vector<std::string>{} : kernel_.mcp_server_names(),
            .mcp_connections = kernel_.mcp_ && !guest ? kernel_.mcp_->connections() : nullptr,
            .skill_summary = kernel_.skills().prompt_section_of(skill_summaries_, manifest_.skills),
            .skill_prompt_context = kernel_.skills().prompt_context_of(
                skills_, manifest_.skills,
                runtime::escape_headings_capped_reach(runtime::kSkillPromptContextChars)),
            .looks = &prompt_looks,
            .notes_graph = &notes_graph_,
            .terminal_assist = kernel_.operator_terminal_ && !guest
                                   ? operator_terminal_context(*kernel_.operator_terminal_, id_)
                                   : std::nullopt,
            .guest = guest});
    readiness_block_ = std::move(readiness.block);
    mcp_readiness_change_ = std::move(readiness.change);
  }
  choose_model();
  // The turn's efficient (prompt compression) mode, with the live adaptive eco settings.
  kernel_.resolve_efficient_mode(manifest_, request_.message, orchestration_, id_);
  VELMIROS_TRY_STATUS(resolve_driver());
  add_link_context();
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

  TurnReport report;
  auto& result = report.result;
  const auto ran = run_loop(channels, stop, phases, result);
  const auto kept_message = kept_user_message();
  if (!ran) {
    fold_kept_user_message(kept_message);
    return std::unexpected(ran.error());
  }
  session_unchanged_ = result.session_unchanged_messages;
  write_workspace_notes(report);
  const double cost = turn_cost(result);
  estimate_eco_tokens(result);
  attach_host_meta(report);
  // A remote memory service is called before the transaction, never inside it.
  if (kernel_.memory_->semantic().remote()) remember_answer(result);
  // The turn's rows, in one transaction committed with the outcome's audit entry before the
  // reply goes out (perhaps together with other turns' rows); what can be read and encoded
  // before it is.
  prepare_turn_writes(result);
  std::optional<KernelOpError> unsaved;
  const auto committed = writes_.write_together(
      [&] { return write_turn_rows(report, cost, unsaved); },
      [&](const memory::MemoryError& error) {
        // Without it each store commits on its own, as outside a turn.
        llm_turn_steps::logger().warn("The turn's writes are stored one by one: " + error.text(),
                                      {{"agent_id", agent_text_}});
      });
  if (!committed || unsaved || !session_saved_) fold_kept_user_message(kept_message);
  if (unsaved) {
    phases.report(runtime::TurnPhase::error(unsaved->text()));
    return std::unexpected(std::move(*unsaved));
  }
  if (auto closed = close_.after(report, committed); !closed) {
    phases.report(runtime::TurnPhase::error(closed.error().text()));
    if (run_) memory::finish_conversation_run_error(*run_, closed.error().text());
    return std::unexpected(std::move(closed.error()));
  }
  start_graph_turn(result);
  compact_after_streaming();
  // Cost shown to the caller, as the usage footer decides.
  const auto footer = config().usage_footer;
  const bool show_cost =
      footer == types::UsageFooterMode::Cost || footer == types::UsageFooterMode::Full;
  result.cost_usd = show_cost && cost > 0 ? std::optional(cost) : std::nullopt;
  record_orchestration_end(result, cost);
  finish_telemetry_run(report, cost);
  keep_saved_session();
  return report;
}

KernelOpResult<void> LlmTurn::run_loop(const AgentTable::TurnChannels& channels,
                                       const std::stop_source& stop,
                                       const TurnPhaseReporter& phases,
                                       runtime::AgentLoopResult& result) {
  runtime::AgentLoopInputs inputs{.manifest = manifest_,
                                  .session = session_,
                                  .substrate = *kernel_.memory_,
                                  .user_message = request_.message,
                                  .driver = driver_};
  // Nothing after the loop reads the turn manifest's expanded prompt.
  inputs.system_prompt = std::move(manifest_.model.system_prompt);
  inputs.user_blocks = request_.content_blocks;
  inputs.visibility = request_.visibility;
  // A trigger's wake-up turn names its trigger on the events it raises, so that they do not
  // fire that trigger again.
  inputs.kernel = request_.kernel_handle
                      ? request_.kernel_handle
                      : kernel_.agents_->handle_for(
                            id_, orchestration_ ? wake_trigger_of(*orchestration_) : std::nullopt);
  inputs.orchestration = orchestration_;
  inputs.embedding = kernel_.agents_->embeddings();
  // The agent's "runtime_*" metadata tightens or loosens the configured limits (as last
  // reloaded); an adaptive workflow step bounds the loop's iterations, within the usual bounds.
  inputs.limits =
      turn_runtime_limits(kernel_.agents_->runtime_limits(), manifest_,
                          request_.adaptive_step ? request_.adaptive_step->max_iterations : 0);
  inputs.tools = std::move(tools_);
  inputs.context_window_tokens = context_window_;
  // The catalog's tier of the model the turn settled on decides whether the planner runs when
  // the agent leaves it to the model.
  if (const auto* found = catalog_model(manifest_.model.model)) inputs.model_tier = found->tier;
  inputs.btw_queue = channels.notes;
  inputs.redirect_queue = channels.redirects;
  inputs.telemetry = run_;
  inputs.stop = stop.get_token();
  if (dispatch_) inputs.tool_dispatch = *dispatch_;
  // Without the session's store a tool the model was not offered is refused outright: the
  // operator is never asked to "Allow once".
  inputs.tool_grants = kernel_.turn_tables_.session_tool_grants(session_.id);
  inputs.home_dir = &config().home_dir;
  inputs.hooks = &kernel_.hooks_;
  inputs.on_phase = phases.on_loop_phase();
  inputs.on_reply_phase = request_.on_reply_phase;
  // The completed answer's session save and remembered text go with the turn's other writes.
  inputs.caller_saves_answer = true;
  // Nothing changed the loaded session's messages since (a compaction loaded it again).
  inputs.session_unchanged_messages = session_.messages.size();
  // The kept messages' mark, while session_ still holds them as they were taken (no merge of
  // another writer's save, no edit of the row, no compaction since).
  if (holds_paired_blob()) inputs.session_paired = std::move(session_paired_);
  inputs.readiness_block = std::move(readiness_block_);
  if (mcp_readiness_change_) {
    inputs.mcp_readiness_change = runtime::AgentLoopInputs::McpReadinessChange{
        mcp_readiness_change_->digest, mcp_readiness_change_->check_ids};
  }
  // The agent's own memory graph: recalled into the prompt, written after the turn.
  inputs.memory_controls =
      runtime::resolve_graph_memory_controls(manifest_, agent_text_, config().home_dir);
  if (auto graph = runtime::AgentGraphMemoryWriter::open_after(
          std::move(notes_graph_), config().home_dir, agent_text_,
          runtime::kernel_graph_memory_notify(inputs.kernel))) {
    inputs.graph_memory = std::move(*graph);
  } else {
    inputs.graph_memory = nullptr;
    inputs.graph_memory_error = graph.error().text();
  }
  if (kernel_.mcp_ && !request_.guest) inputs.mcp_servers = kernel_.mcp_->connections();
  if (request_.guest) {
    // The owner's memories are neither recalled into a guest's prompt nor added to by it.
    inputs.memory_controls.temporary_mode = true;
    inputs.graph_memory = std::make_shared<runtime::NullGraphMemoryWriter>();
    inputs.graph_memory_error.reset();
  }

  auto output = loop_ ? loop_(inputs) : runtime::run_agent_loop(inputs);
  if (!output) {
    KernelError error = loop_error(output.error());
    phases.report(runtime::TurnPhase::error(error.text()));
    // The run is closed with the text the caller is given.
    if (run_) memory::finish_conversation_run_error(*run_, error.text());
    return std::unexpected(std::move(error));
  }
  result = std::move(*output);
  session_paired_ = std::move(result.session_paired);
  return {};
}

}  // namespace velmiros::kernel
