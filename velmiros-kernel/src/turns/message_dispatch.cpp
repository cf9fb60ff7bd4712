// Message delivery through the kernel: the agent's turn lock and in-flight count, the hourly
// token quota, the module choice and the recording of the turn's outcome. The LLM turn itself
// is in llm_turn.cpp.

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"
#include "velmiros/kernel/agents/agent_workspace.hpp"
#include "velmiros/kernel/agents/orchestration_trace.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/store_warning.hpp"
#include "velmiros/kernel/turn_state/metering.hpp"
#include "velmiros/kernel/turn_state/turn_host_meta.hpp"
#include "velmiros/kernel/turns/daily_memory_note.hpp"
#include "velmiros/kernel/turns/python_agent_turn.hpp"
#include "velmiros/kernel/turns/turn_prompt.hpp"
#include "velmiros/kernel/turns/turn_run_outcome.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/memory/usage/eco_counterfactual.hpp"
#include "velmiros/runtime/compaction/context_overflow.hpp"
#include "velmiros/runtime/loop/agent_loop_streaming.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/messages/message.hpp"

#include "turn_support.hpp"

namespace velmiros::kernel {
namespace {

using turn_support::kRefusalOutputTokens;
using turn_support::request_tokens;
using turn_support::ScopeExit;

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

bool is_failure_outcome(runtime::AgentLoopOutcome outcome) {
  using O = runtime::AgentLoopOutcome;
  return outcome != O::Completed && outcome != O::Silent && outcome != O::PlannerCompleted;
}

bool is_module_agent(std::string_view module) {
  return module.starts_with("wasm:") || module.starts_with("python:");
}

}  // namespace

std::uint64_t turn_support::request_tokens(const MessageRequest& request) {
  return estimate_request_tokens(request.message.size(), request.content_blocks);
}

// ---------------------------------------------------------------------------------------------

KernelOpResult<TurnReport> Kernel::dispatch_agent_message(const AgentId& id,
                                                          MessageRequest request) {
  return deliver(id, std::move(request), TurnLoop{}, nullptr);
}

KernelOpResult<TurnReport> Kernel::send_message(const AgentId& id, std::string message) {
  return send_message_with_handle(id, std::move(message), nullptr, std::nullopt, std::nullopt);
}

KernelOpResult<TurnReport> Kernel::send_message_with_blocks(
    const AgentId& id, std::string message, std::vector<types::ContentBlock> blocks) {
  MessageRequest request;
  request.message = std::move(message);
  request.content_blocks = std::move(blocks);
  return dispatch_agent_message(id, std::move(request));
}

KernelOpResult<TurnReport> Kernel::send_message_with_handle(
    const AgentId& id, std::string message, runtime::SharedKernelHandle kernel_handle,
    std::optional<std::string> sender_id, std::optional<std::string> sender_name) {
  MessageRequest request;
  request.message = std::move(message);
  request.kernel_handle = std::move(kernel_handle);
  request.sender_id = std::move(sender_id);
  request.sender_name = std::move(sender_name);
  return dispatch_agent_message(id, std::move(request));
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
    std::optional<CompactionAgent> found;
    agents_->registry().read_agent_entry(agent, [&](const AgentEntry& entry) {
      found = CompactionAgent{entry.session_id, entry.manifest.model.model};
    });
    return found;
  };
  host.resolve_driver =
      [this](const base::Uuid& agent) -> KernelOpResult<runtime::SharedLlmDriver> {
    auto entry = agents_->registry().agent_entry_snapshot(agent);
    if (!entry) return std::unexpected(KernelError::agent_not_found(base::to_string(agent)));
    return agents_->resolve_agent_driver(entry->manifest);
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

std::expected<std::string, CompactionError> Kernel::compact_agent_session(const AgentId& id) {
  auto lock = lock_agent_turns(id);
  if (!lock)
    return std::unexpected(CompactionError{CompactionErrorKind::Busy, lock.error().message});
  return compact_session(compaction_host(), *memory_, id);
}

void Kernel::record_quota_block(const AgentEntry& entry, const MessageRequest& request,
                                std::string_view source, std::string_view detail) {
  const auto state = turn_state_->telemetry.current();
  if (!state.store) return;
  auto run = memory::begin_conversation_run(
      state.store, base::to_string(entry.id), base::to_string(entry.session_id), entry.name,
      request.sender_id, request.message, state.config.redact_message_bodies);
  if (!run) {
    logger().warn("conversation_telemetry: begin failed", {{"error", run.error().text()}});
    return;
  }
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
  // An agent that inherits its quota draws from the owner's budget; the refusal is recorded on the
  // owner with the asking agent's entry.
  const AgentId owner = agents_->registry().resolve_inherited_quota(id);
  if (auto quota = check_turn_quota(id, owner, request); !quota) {
    return std::unexpected(std::move(quota.error()));
  }

  // 4. The entry, copied once; an LLM turn takes its manifest over as the turn's own, so
  // nothing after the turn reads `entry->manifest`.
  auto entry = agents_->registry().agent_entry_snapshot(id);
  if (!entry) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  const auto orchestration = request.orchestration;

  // 5. The runtime of the module: the module's own, or the LLM turn.
  std::shared_ptr<memory::ConversationRunHandle> module_run;
  const bool module_agent = is_module_agent(entry->manifest.module);
  if (module_agent && request.guest && !request.guest->host_tools) {
    return std::unexpected(
        KernelError::of(KernelErrorKind::CapabilityDenied, std::string(kGuestAgentRefusal)));
  }
  // A kill that came while the turn ran deleted the agent's sessions before the turn's last
  // saves; those go too, so that no history of a killed agent stays behind. It runs among the
  // turn's rows, under the write lock: only whether the entry is still live is looked at.
  auto delete_if_killed = [&] {
    if (!agents_->registry().read_agent_entry(id, [](const AgentEntry&) {})) {
      warn_if_store_failed(memory_->sessions().delete_agent_sessions(id),
                           "delete the killed agent's sessions", id);
    }
  };
  // 6. The outcome recorded: the failure, or tokens, state, statistics, audit and the reply
  // event. What an LLM turn leaves in the main database once its loop has ended is one
  // transaction with the outcome's audit entry, committed before the reply goes out (and
  // rolled back on every other way out); the turn records its outcome through `close`.
  memory::TurnWrites writes(memory_->pool());
  bool recorded = false;
  const TurnClose close{
      .rows =
          [&](const TurnReport& report) {
            recorded = true;
            delete_if_killed();
            record_turn_success_rows(*entry, report.result);
          },
      .after =
          [&](const TurnReport& report, const memory::MemoryResult<void>& committed) {
            return finish_turn_success(*entry, owner, orchestration, report.result, nullptr,
                                       committed);
          }};
  KernelOpResult<TurnReport> outcome = module_agent
                                           ? run_module_turn(*entry, request, events, module_run)
                                           : run_llm_turn(*entry, std::move(entry->manifest), owner,
                                                          request, loop, events, writes, close);
  if (!outcome) {
    // A turn whose records could not be committed has its failure recorded on its own.
    writes.rollback();
    if (!recorded) delete_if_killed();
    const FailedTurn failed = !events        ? FailedTurn::Plain
                              : module_agent ? FailedTurn::StreamedModule
                                             : FailedTurn::StreamedModel;
    record_turn_failure(id, outcome.error(), module_run, failed, writes);
  } else if (!recorded) {
    delete_if_killed();
    if (auto done =
            record_turn_success(*entry, owner, orchestration, outcome->result, module_run, writes);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return outcome;
}

KernelResult<void> Kernel::check_turn_quota(const AgentId& id, const AgentId& owner,
                                            const MessageRequest& request) {
  auto quota = agents_->check_quota(owner);
  if (quota || quota.error().kind != KernelErrorKind::QuotaExceeded) return quota;
  const auto entry = agents_->registry().agent_entry_snapshot(id);
  memory::QuotaBlockRecord block;
  block.agent_id = owner;
  // The owner's token window is the one limit this check holds.
  block.reason = std::string(quota_block_key(QuotaBlockReason::HourlyTokens));
  block.est_input_tokens = request_tokens(request);
  block.est_output_tokens = kRefusalOutputTokens;
  // Priced with the owner's model, "unknown" when the owner is not registered.
  std::optional<std::string> model;
  agents_->registry().read_agent_entry(
      owner, [&](const AgentEntry& found) { model = found.manifest.model.model; });
  agents_->read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    block.est_cost_usd =
        quota_refusal_cost_usd(catalog, model, block.est_input_tokens, block.est_output_tokens);
  });
  // Written after the catalog's lock is let go. The row only feeds the quota reports; the
  // refusal reaches the caller without it.
  (void)usage_->insert_quota_block_event(block);
  if (entry) record_quota_block(*entry, request, "scheduler.check_quota", quota.error().text());
  return quota;
}

KernelOpResult<TurnReport> Kernel::run_module_turn(
    const AgentEntry& entry, const MessageRequest& request,
    const runtime::StreamEventSender* events,
    std::shared_ptr<memory::ConversationRunHandle>& module_run) {
  // A streamed message to a module agent gets its reply as one text delta and a completion
  // event, and a telemetry run of its own.
  if (events) module_run = begin_module_run(entry, request);
  // WebAssembly agents are not part of this build; a Python agent's script answers.
  if (entry.manifest.module.starts_with("wasm:")) {
    return std::unexpected(KernelError::internal(std::string(kWasmRefusal)));
  }
  const PythonTurnHost host{config().home_dir, make_turn_phase_sink(config().turn_watchdog.enabled,
                                                                    turn_phases_, event_bus_)};
  auto ran = run_python_agent(host, entry, request.message, entry.id);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (events) {
    // Best effort: a consumer that went away misses the reply, which is returned anyway.
    (void)events->send(runtime::stream_events::TextDelta{ran->response});
    // Likewise the reply's end.
    (void)events->send(runtime::stream_events::ContentComplete{
        runtime::StopReason::EndTurn,
        {ran->total_usage.input_tokens, ran->total_usage.output_tokens, 0, 0}});
  }
  return TurnReport{std::move(*ran), {}};
}

void Kernel::record_turn_failure(const AgentId& id, const KernelOpError& error,
                                 const std::shared_ptr<memory::ConversationRunHandle>& module_run,
                                 FailedTurn turn, memory::TurnWrites& writes) {
  const std::string text = error.text();
  const std::string agent_text = base::to_string(id);
  if (module_run) {
    memory::finish_conversation_run_error(*module_run, text);
    agents_->clear_conversation_run(id, module_run);
  }
  agents_->append_audit_entry(
      agent_text, "AgentMessage",
      turn == FailedTurn::StreamedModel ? "agent loop failed (streaming)" : "agent loop failed",
      "error: " + text);
  if (auto committed = writes.commit(); !committed) {
    logger().error("Failed to store the turn's records: " + committed.error().text(),
                   {{"agent_id", agent_text}});
  }
  // The registry refuses only an agent removed meanwhile, which needs no statistics. Kept out
  // of the write transaction: the other writers wait for it.
  (void)agents_->registry().note_agent_activity(id, text);
  supervisor_->record_agent_panic();
  if (turn == FailedTurn::StreamedModule) {
    logger().warn("Non-LLM agent failed", {{"agent_id", agent_text}, {"error", text}});
  } else if (turn == FailedTurn::StreamedModel) {
    logger().warn("Streaming agent loop failed", {{"agent_id", agent_text}, {"error", text}});
  } else {
    logger().warn("Agent loop failed — recorded in supervisor",
                  {{"agent_id", agent_text}, {"error", text}});
  }
}

KernelResult<void> Kernel::record_turn_success(
    const AgentEntry& entry, const AgentId& owner,
    const std::optional<types::OrchestrationContext>& orchestration,
    const runtime::AgentLoopResult& result,
    const std::shared_ptr<memory::ConversationRunHandle>& module_run, memory::TurnWrites& writes) {
  record_turn_success_rows(entry, result);
  // Everything the turn stored, together; a reply whose rows are not stored is not sent.
  const auto committed = writes.commit();
  return finish_turn_success(entry, owner, orchestration, result, module_run, committed);
}

void Kernel::record_turn_success_rows(const AgentEntry& entry,
                                      const runtime::AgentLoopResult& result) {
  agents_->append_audit_entry(
      base::to_string(entry.id), "AgentMessage",
      audit_turn_detail(result.total_usage.input_tokens, result.total_usage.output_tokens),
      is_failure_outcome(result.outcome) ? "failure" : "ok");
}

KernelResult<void> Kernel::finish_turn_success(
    const AgentEntry& entry, const AgentId& owner,
    const std::optional<types::OrchestrationContext>& orchestration,
    const runtime::AgentLoopResult& result,
    const std::shared_ptr<memory::ConversationRunHandle>& module_run,
    const memory::MemoryResult<void>& committed) {
  const AgentId& id = entry.id;
  const auto tokens_in = result.total_usage.input_tokens;
  const auto tokens_out = result.total_usage.output_tokens;
  const bool failed = is_failure_outcome(result.outcome);
  // The agent's figures and state, whether or not its rows could be stored (the tokens were
  // spent), after the write transaction, which every other writer waits for. The registry
  // refuses only an agent removed during its turn, which needs no state or statistics.
  agents_->record_token_usage(owner, tokens_in + tokens_out, turn_support::turn_tool_calls(result));
  // Refused only for an agent gone.
  (void)agents_->registry().set_agent_state(id, types::AgentState::Running);
  if (failed) {
    // As above.
    (void)agents_->registry().note_agent_activity(
        id, "agent loop outcome: " + std::string(runtime::agent_loop_outcome_name(result.outcome)));
  } else {
    // As above.
    (void)agents_->registry().note_agent_message(id, result.latency_ms, result.llm_fallback_note,
                                                 tokens_in, tokens_out);
  }
  if (!committed) {
    const std::string text = committed.error().text();
    logger().error("Failed to store the turn's records: " + text,
                   {{"agent_id", base::to_string(id)}});
    if (module_run) agents_->clear_conversation_run(id, module_run);
    return std::unexpected(KernelError::of(KernelErrorKind::Memory, text));
  }

  // The reply event, straight on the bus (no trigger evaluation), never for workflow steps and
  // never for an empty reply.
  const bool workflow =
      orchestration &&
      std::holds_alternative<types::OrchestrationPattern::Workflow>(orchestration->pattern.value);
  if (!workflow) {
    if (auto preview = reply_preview(result.response); !preview.empty()) {
      types::SystemEvent event{
          types::SystemEvent::AgentAssistantReply{id, entry.name, std::move(preview)}};
      event_bus_->publish(
          new_kept_event(id, EventTarget::broadcast(), types::EventPayload{std::move(event)}));
    }
  }
  if (module_run) {
    finish_turn_conversation_run(
        *module_run, result,
        {.redact = turn_state_->telemetry.current().config.redact_message_bodies});
    agents_->clear_conversation_run(id, module_run);
  }
  return {};
}

std::shared_ptr<memory::ConversationRunHandle> Kernel::begin_module_run(
    const AgentEntry& entry, const MessageRequest& request) {
  const auto state = turn_state_->telemetry.current();
  if (!state.store) return nullptr;
  auto run = memory::begin_conversation_run(
      state.store, base::to_string(entry.id), base::to_string(entry.session_id), entry.name,
      request.sender_id, request.message, state.config.redact_message_bodies);
  if (!run) {
    logger().warn("conversation_telemetry: begin failed", {{"error", run.error().text()}});
    return nullptr;
  }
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

}  // namespace velmiros::kernel
