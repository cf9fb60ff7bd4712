// The kernel's LLM turn of an agent (`LlmTurn`), shared by its files: llm_turn.cpp (the course
// and the loop), llm_turn_prepare.cpp (the steps before the loop) and llm_turn_record.cpp (what
// the turn leaves behind). Private to the turns folder.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "turn_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"
#include "velmiros/kernel/agents/agent_workspace.hpp"
#include "velmiros/kernel/agents/orchestration_trace.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/kernel_skills.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/kernel/store_warning.hpp"
#include "velmiros/kernel/turn_state/metering.hpp"
#include "velmiros/kernel/turn_state/turn_host_meta.hpp"
#include "velmiros/kernel/turns/daily_memory_note.hpp"
#include "velmiros/kernel/turns/turn_prompt.hpp"
#include "velmiros/kernel/turns/turn_prompt_accounting.hpp"
#include "velmiros/memory/sessions/canonical_session.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/memory/turn_writes/graph_turn_journal.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/memory/usage/eco_counterfactual.hpp"
#include "velmiros/runtime/compaction/context_overflow.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/loop/agent_loop_streaming.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/skills/skill_registry.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/types/messages/message.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace velmiros::kernel {

namespace llm_turn_steps {

inline const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

inline constexpr std::uint64_t kCompactionTokenThreshold = 140'000;

inline memory::SpendLimits agent_limits(const types::ResourceQuota& quota) {
  return {quota.max_cost_per_hour_usd, quota.max_cost_per_day_usd, quota.max_cost_per_month_usd};
}

inline memory::SpendLimits global_limits(const types::BudgetConfig& budget) {
  return {budget.max_hourly_usd, budget.max_daily_usd, budget.max_monthly_usd};
}

template <class Kind>
void record_turn_trace(AgentTable& agents, const types::OrchestrationContext& context,
                       const AgentId& id, std::optional<AgentId> parent, Kind kind) {
  OrchestrationTraceEvent record{context.trace_id,  context.orchestrator_id,          id, parent,
                                 {std::move(kind)}, std::chrono::system_clock::now(), {}};
  agents.record_orchestration_trace(trace_payload(record));
}

}  // namespace llm_turn_steps

// One LLM turn of an agent: what its steps share. Lives for one call of Kernel::run_llm_turn.
class LlmTurn {
 public:
  // `manifest`: the entry's, whose place in `entry` is left empty.
  LlmTurn(Kernel& kernel, const AgentEntry& entry, types::AgentManifest&& manifest,
          const AgentId& owner, MessageRequest& request, const TurnLoop& loop,
          const runtime::StreamEventSender* events, memory::TurnWrites& writes,
          const Kernel::TurnClose& close)
      : kernel_(kernel),
        entry_(entry),
        owner_(owner),
        request_(request),
        loop_(loop),
        events_(events),
        writes_(writes),
        close_(close),
        id_(entry.id),
        agent_text_(base::to_string(entry.id)),
        manifest_(std::move(manifest)) {}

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
  void select_tools(runtime::StampMemo& looks);
  void choose_model();
  KernelOpResult<void> resolve_driver();
  // The message's links, listed after it for the loop when link understanding is on.
  void add_link_context();
  void open_telemetry_run();
  // The catalog's entry for a model name, null when the kernel has no catalog or the catalog
  // lacks the name; the same entry for every question of the turn.
  const runtime::ModelCatalogEntry* catalog_model(std::string_view name);
  // The loop's result is left in `result` (the report's own), not handed back through
  // another result.
  KernelOpResult<void> run_loop(const AgentTable::TurnChannels& channels,
                                const std::stop_source& stop, const TurnPhaseReporter& phases,
                                runtime::AgentLoopResult& result);

  // After it: first what needs no database, then the turn's writes in one transaction.
  void write_workspace_notes(TurnReport& report);
  double turn_cost(const runtime::AgentLoopResult& result);
  void estimate_eco_tokens(const runtime::AgentLoopResult& result);
  void attach_host_meta(TurnReport& report);
  // The canonical append, the session's blob and the graph writes' journal entry worked out
  // before the transaction.
  void prepare_turn_writes(const runtime::AgentLoopResult& result);
  // The turn's rows, run by write_together (possibly on another turn's thread).
  bool write_turn_rows(TurnReport& report, double cost, std::optional<KernelOpError>& unsaved);
  void record_canonical_session(TurnReport& report);
  void record_usage(TurnReport& report, double cost);
  void record_eco(const runtime::AgentLoopResult& result);
  KernelOpResult<void> save_answer(TurnReport& report);
  // The loop's graph writes: journalled in the turn's transaction, started once it committed.
  void journal_graph_turn();
  void start_graph_turn(runtime::AgentLoopResult& result);
  void remember_answer(runtime::AgentLoopResult& result);
  void compact_after_streaming();
  void record_orchestration_end(const runtime::AgentLoopResult& result, double cost);
  void finish_telemetry_run(const TurnReport& report, double cost);
  // Last: hands the saved session's messages to the session's next turn.
  void keep_saved_session();
  // Whether session_ holds paired_blob_, the blob session_paired_ was left for.
  bool holds_paired_blob() const;
  // The row keeping the user's message the loop saved before its model call, while the
  // session row does not hold it yet.
  std::optional<std::int64_t> kept_user_message() const;
  // That message folded into the stored session now, when the turn ended without a save of the
  // session that removed it (as the session's save before the call would have left it).
  void fold_kept_user_message(std::optional<std::int64_t> row);

  Kernel& kernel_;
  // Its manifest is manifest_: only its other fields are read.
  const AgentEntry& entry_;
  const AgentId& owner_;
  MessageRequest& request_;
  const TurnLoop& loop_;
  const runtime::StreamEventSender* events_;
  memory::TurnWrites& writes_;
  const Kernel::TurnClose& close_;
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
  // How many first messages of session_ the loop's last save saw as they are after it.
  std::size_t session_unchanged_ = 0;
  std::optional<memory::PreparedCanonicalAppend> canonical_;
  std::optional<memory::MemoryResult<memory::EncodedSession>> encoded_session_;
  bool session_saved_ = false;  // by save_answer, with the session as it is now
  // The mark of how session_'s first messages pair up, and the blob of the messages it was
  // left for: the kept one taken by load_session, then the turn's own save of the answer. The
  // mark goes with the messages only while session_ holds that very blob. Not held for the
  // mark: the blob goes when session_ lets it go, as without one.
  runtime::PairedPrefix session_paired_;
  std::weak_ptr<const std::string> paired_blob_;
  // The prompt receipt's stored text, made once for the host metadata and the accounting row.
  std::optional<std::string> receipt_text_;
  // The graph writes' journal entry, made before the transaction; its id once stored in it.
  std::optional<memory::GraphTurnJournalEntry> graph_entry_;
  std::optional<std::string> graph_journal_id_;
  // The turn's working manifest: the entry's as it was when the turn began, until
  // prepare_workspace and the later steps change it for this turn only.
  types::AgentManifest manifest_;
  std::shared_ptr<const runtime::ToolDispatch> dispatch_;
  runtime::ToolList tools_;
  // The turn's copy of the skill registry, with the workspace's skills.
  std::shared_ptr<const skills::SkillRegistry> skills_;
  // Its summaries, read by the tool selection and the prompt's skills list.
  std::shared_ptr<const std::vector<SkillSummary>> skill_summaries_;
  runtime::SharedLlmDriver driver_;
  std::optional<std::uint64_t> context_window_;
  // The names catalog_model looked up, with what it found.
  std::vector<std::pair<std::string, std::shared_ptr<const runtime::ModelCatalogEntry>>>
      catalog_models_;
  // The agent's MCP readiness when it changed since its last turn.
  std::optional<McpReadinessChange> mcp_readiness_change_;
  // The readiness notes for the turn's prompt, placed after its per-turn blocks.
  std::string readiness_block_;
  // The agent's graph as the prompt's notes were read from it, until the loop writes with it.
  std::shared_ptr<runtime::AgentGraphMemoryWriter> notes_graph_;
  std::shared_ptr<memory::ConversationRunHandle> run_;
  // The usage record the turn stored, for the telemetry run's link to it.
  std::optional<std::string> usage_event_id_;
  // The model and provider that answered, and the token estimates of the user message.
  std::string model_;
  std::string provider_;
  std::uint64_t original_tokens_ = 0;
  std::uint64_t compressed_tokens_ = 0;
};

}  // namespace velmiros::kernel
