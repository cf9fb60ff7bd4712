// What the kernel's LLM turn leaves behind after its loop: the canonical session, the mirror
// and daily note, usage, eco rows, host metadata, post-loop compaction, the orchestration
// trace and the telemetry outcome.
#include "llm_turn.hpp"

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/turn_state/agent_eco.hpp"
#include "velmiros/kernel/turns/turn_run_outcome.hpp"
#include "velmiros/memory/sessions/pending_messages.hpp"
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"
#include "velmiros/runtime/prompt/compose_telemetry.hpp"

namespace velmiros::kernel {
namespace {

using llm_turn_steps::agent_limits;
using llm_turn_steps::global_limits;
using llm_turn_steps::kCompactionTokenThreshold;
using llm_turn_steps::logger;
using llm_turn_steps::record_turn_trace;

std::string efficient_mode_of(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("efficient_mode");
  if (it != manifest.metadata.end() && it->second.is_string()) {
    return text::to_ascii_lower(it->second.get<std::string>());
  }
  return "off";
}

void record_failure(TurnReport& report, std::string text,
                    std::initializer_list<base::LogField> fields = {}) {
  // The turn has succeeded: a record it could not leave is told by its warning alone.
  logger().warn(text, fields);
  report.record_failures.push_back(std::move(text));
}

}  // namespace

void LlmTurn::write_workspace_notes(TurnReport& report) {
  // Mirror and daily note inside the workspace.
  if (manifest_.workspace) {
    const std::string sessions = workspace_path(manifest_.workspace->native(), "sessions");
    if (auto mirrored = write_session_jsonl(session_, sessions); !mirrored) {
      record_failure(report,
                     std::string(events_ ? "Failed to write JSONL session mirror (streaming): "
                                         : "Failed to write JSONL session mirror: ") +
                         mirrored.error().text());
    }
    if (!request_.guest) append_daily_memory_note(*manifest_.workspace, report.result.response);
  }
}

void LlmTurn::prepare_turn_writes(const runtime::AgentLoopResult& result) {
  std::optional<memory::SessionStore::KnownElements> turn_elements;
  // A guest's lines stay out of the canonical session that every channel of the owner shares.
  if (session_.messages.size() > messages_before_ && !request_.guest) {
    canonical_ = kernel_.memory_->canonical_sessions().prepare_append(
        id_, std::span<const types::Message>(session_.messages.data() + messages_before_,
                                             session_.messages.size() - messages_before_));
    // A tail row holds the turn's messages as the session's blob ends with them: encoded once.
    if (canonical_->tail) {
      turn_elements = memory::SessionStore::KnownElements{messages_before_, canonical_->tail->count,
                                                          canonical_->tail->elements};
    }
  }
  // The loop said how many first messages its last save saw as they are; the answer's host
  // metadata was set after it.
  std::size_t unchanged = session_unchanged_;
  if (const auto answer = turn_answer_index(session_.messages, messages_before_)) {
    unchanged = std::min(unchanged, *answer);
  }
  encoded_session_ = turn_elements
                         ? memory::SessionStore::encode_session(session_, unchanged, *turn_elements)
                         : memory::SessionStore::encode_session(session_, unchanged);
  if (result.graph_turn && kernel_.memory_->pool()) {
    graph_entry_ = memory::GraphTurnJournalEntry{.id = base::to_string(base::new_uuid_v4()),
                                                 .agent_id = agent_text_,
                                                 .payload = result.graph_turn->journal_payload()};
  }
}

bool LlmTurn::write_turn_rows(TurnReport& report, double cost,
                              std::optional<KernelOpError>& unsaved) {
  // The graph journal first: the done entries it removes free their pages, which the rows after
  // it then take again in this transaction (a new tail row's overflow page, the receipt's leaf),
  // where a page freed after them would be logged zeroed and another page taken besides.
  journal_graph_turn();
  record_canonical_session(report);
  record_usage(report, cost);
  record_eco(report.result);
  if (auto saved = save_answer(report); !saved) {
    unsaved = std::move(saved.error());
    return false;
  }
  close_.rows(report);
  return true;
}

void LlmTurn::record_canonical_session(TurnReport& report) {
  // Canonical session: the turn's new messages.
  if (canonical_) {
    if (auto appended = kernel_.memory_->canonical_sessions().store_prepared(*canonical_);
        !appended) {
      // A streamed turn's warning names the agent; a plain turn's carries no field.
      if (events_) {
        record_failure(report,
                       "Failed to update canonical session (streaming): " + appended.error().text(),
                       {{"agent_id", base::LogBorrowedText{agent_text_}}});
      } else {
        record_failure(report, "Failed to update canonical session: " + appended.error().text());
      }
    }
  }
}

double LlmTurn::turn_cost(const runtime::AgentLoopResult& result) {
  // Nothing for a free model, what the provider charged when it said so, else the catalog's
  // list price.
  const std::string model = result.fallback_model.value_or(manifest_.model.model);
  if (is_free_model(model)) return 0.0;
  if (result.cost_usd) return std::max(0.0, *result.cost_usd);
  if (kernel_.catalog_) {
    return list_price_usd(catalog_model(catalog_price_name(model)), result.total_usage.input_tokens,
                          result.total_usage.output_tokens);
  }
  return 0.0;
}

void LlmTurn::record_usage(TurnReport& report, double cost) {
  const auto& result = report.result;
  memory::UsageRecord usage;
  usage.agent_id = owner_;
  usage.model = model_;
  usage.input_tokens = result.total_usage.input_tokens;
  usage.output_tokens = result.total_usage.output_tokens;
  usage.cache_creation_input_tokens = result.cache_creation_input_tokens;
  usage.cache_read_input_tokens = result.cache_read_input_tokens;
  usage.cost_usd = cost;
  usage.tool_calls = turn_support::turn_tool_calls(result);
  if (auto mission = mission_attribution_for(agent_text_)) {
    usage.mission_id = mission->first;
    usage.feature_id = mission->second;
  }
  auto recorded = kernel_.usage_->record_usage(usage);
  if (!recorded) record_failure(report, "Failed to record usage: " + recorded.error().text());
  if (recorded) usage_event_id_ = *recorded;
  record_turn_prompt_accounting(
      *kernel_.usage_, owner_, model_, result.prompt_receipt,
      recorded ? std::optional(memory::MeteredUsage{std::move(*recorded), usage.input_tokens,
                                                    usage.output_tokens, usage.cost_usd})
               : std::nullopt,
      receipt_text_);
  reservations_.clear();  // the spend is stored now; the estimates are released
}

void LlmTurn::estimate_eco_tokens(const runtime::AgentLoopResult& result) {
  model_ = result.fallback_model.value_or(manifest_.model.model);
  provider_ = result.fallback_provider.value_or(manifest_.model.provider);
  original_tokens_ = vesk::compression::estimate_tokens(request_.message);
  compressed_tokens_ = result.compressed_input
                           ? vesk::compression::estimate_tokens(*result.compressed_input)
                           : original_tokens_;
  // The loop's composed-prompt scoring measured the whole prompt; its counts replace the
  // estimates of the message alone.
  if (auto composed = runtime::take_compose_snapshot(base::UuidText(session_.agent_id))) {
    original_tokens_ = composed->original_tokens;
    compressed_tokens_ = composed->compressed_tokens;
  }
}

void LlmTurn::record_eco(const runtime::AgentLoopResult& result) {
  // Eco compression row, after every turn whatever the mode.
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
    // The catalog's input price, with no default for a model it does not know: the record
    // then shows no price and no cost.
    if (!is_free_model(model_)) {
      if (const auto* entry = catalog_model(catalog_price_name(model_))) {
        eco.input_price_per_million_usd = entry->input_cost_per_m;
      }
    }
    constexpr double kTokensPerPriceUnit = 1'000'000.0;
    eco.est_input_cost_saved_usd = static_cast<double>(eco.input_tokens_saved) /
                                   kTokensPerPriceUnit * eco.input_price_per_million_usd;
    if (eco.input_price_per_million_usd > 0) {
      eco.billed_input_cost_usd = static_cast<double>(eco.billed_input_tokens) /
                                  kTokensPerPriceUnit * eco.input_price_per_million_usd;
    }
    eco.savings_pct = result.compression_savings_pct;
    // The eco row only feeds the savings reports; a turn that could not leave it is not
    // worth a warning on every turn of a full disk.
    (void)kernel_.usage_->record_compression_event(eco);
  }
  // The adaptive-eco decision of the turn, as its efficient-mode step stored it.
  if (auto event = adaptive_eco_event_of(manifest_, kernel_.adaptive_eco_snapshot().enabled)) {
    event->agent_id = owner_;
    event->semantic_preservation_score = result.compression_semantic_score;
    event->adaptive_confidence = result.adaptive_confidence;
    event->counterfactual = result.eco_counterfactual;
    // Like the eco row, it only feeds the savings reports: a failed insert is dropped.
    (void)kernel_.usage_->record_adaptive_eco_event(*event);
  }
}

void LlmTurn::attach_host_meta(TurnReport& report) {
  // How the reply was produced, on the turn's newest assistant message (saved with the session
  // among the turn's writes).
  const auto& result = report.result;
  TurnHostFigures figures;
  figures.compression_savings_pct = result.compression_savings_pct;
  figures.input_tokens = result.total_usage.input_tokens;
  figures.output_tokens = result.total_usage.output_tokens;
  figures.turn_wall_ms = result.latency_ms;
  figures.original_tokens_est = original_tokens_;
  figures.compressed_tokens_est = compressed_tokens_;
  if (result.adaptive_confidence) figures.adaptive_confidence = *result.adaptive_confidence;
  if (result.prompt_receipt) {
    auto forms = memory::prompt_receipt_forms(*result.prompt_receipt);
    receipt_text_ = std::move(forms.text);
    // The reply shows the same value: its text was written with it, and its MessagePack form
    // goes to the metadata. Only a receipt made without them keeps the value, for both.
    report.receipt_value_text = std::move(forms.value_text);
    if (report.receipt_value_text.empty()) {
      report.receipt_value = forms.value;
      figures.graph_memory_receipt = std::move(forms.value);
    } else {
      figures.graph_memory_receipt_msgpack = forms.value_msgpack;
    }
  }
  if (result.eco_counterfactual) {
    auto parsed = nlohmann::json::parse(memory::eco_counterfactual_json(*result.eco_counterfactual),
                                        nullptr, false);
    if (!parsed.is_discarded()) figures.eco_counterfactual = std::move(parsed);
  }
  attach_turn_host_meta(session_.messages, messages_before_, turn_host_meta(std::move(figures)));
}

KernelOpResult<void> LlmTurn::save_answer(TurnReport& report) {
  auto& result = report.result;
  // The loop left a completed answer's save to this one (any other exit saved itself); an
  // answer that cannot be stored fails the turn, and nothing of it is kept (its rows are taken
  // back by the caller).
  // A completed answer's failed save fails the turn, whose rows are then all taken back: the
  // save needs no savepoint of its own. Any other outcome goes on without the save's changes.
  const auto failed = result.outcome == runtime::AgentLoopOutcome::Completed
                          ? memory::FailedSave::LeftToCaller
                          : memory::FailedSave::TakesBackItself;
  auto encoded = std::exchange(encoded_session_, std::nullopt);
  auto saved = encoded && *encoded ? kernel_.memory_->sessions().save_session(
                                         session_, std::move(**encoded), failed)
                                   : kernel_.memory_->sessions().save_session(session_);
  if (!saved) {
    if (result.outcome == runtime::AgentLoopOutcome::Completed) {
      if (run_) memory::finish_conversation_run_error(*run_, saved.error().text());
      return std::unexpected(KernelError::of(KernelErrorKind::Memory, saved.error().text()));
    }
    // The store's error goes in its own field of the warning.
    constexpr std::string_view kUnsaved = "Failed to save session after attaching turn host_meta";
    const std::string error = saved.error().text();
    logger().warn(kUnsaved, {{"error", error}});
    report.record_failures.push_back(std::string(kUnsaved) + ": " + error);
  }
  session_saved_ = static_cast<bool>(saved);
  {
    std::lock_guard lock(session_.sync.mutex);
    paired_blob_.reset();
    if (session_saved_) paired_blob_ = session_.sync.view_blob;
  }
  remember_answer(result);
  return {};
}

void LlmTurn::keep_saved_session() {
  // Only a row written with this very blob (no other writer's messages merged in) holds the
  // encoding of the messages held here.
  if (!session_saved_) return;
  std::shared_ptr<const std::string> blob;
  std::shared_ptr<const memory::SessionSaveMark> mark;
  {
    std::lock_guard lock(session_.sync.mutex);
    if (session_.sync.session_id != session_.id || !session_.sync.view_blob ||
        session_.sync.view_blob != session_.sync.stored_blob) {
      return;
    }
    blob = session_.sync.view_blob;
    mark = session_.sync.save_mark;
  }
  // The mark goes with the messages of the answer's save only: a compaction after it saved
  // others.
  runtime::PairedPrefix paired =
      blob == paired_blob_.lock() ? std::move(session_paired_) : runtime::PairedPrefix{};
  kernel_.turn_tables_.keep_session_messages(
      session_.id,
      memory::KnownMessages{std::move(blob), std::move(session_.messages), std::move(mark)},
      std::move(paired));
}

bool LlmTurn::holds_paired_blob() const {
  std::lock_guard lock(session_.sync.mutex);
  return session_.sync.view_blob && session_.sync.view_blob == paired_blob_.lock();
}

std::optional<std::int64_t> LlmTurn::kept_user_message() const {
  std::lock_guard lock(session_.sync.mutex);
  return session_.sync.session_id == session_.id ? session_.sync.pending_row : std::nullopt;
}

void LlmTurn::fold_kept_user_message(std::optional<std::int64_t> row) {
  if (!row) return;
  if (auto folded = memory::fold_pending_message(*kernel_.memory_->pool(), *row); !folded) {
    logger().warn(
        "Failed to fold the user's message into the stored session: " + folded.error().text(),
        {{"agent", manifest_.name}});
  }
}

void LlmTurn::remember_answer(runtime::AgentLoopResult& result) {
  if (auto remembered = std::exchange(result.remember, std::nullopt)) {
    // Best effort: the exchange is recall material, and a refused store leaves the turn as it is.
    (void)kernel_.memory_->semantic().remember_memory(
        session_.agent_id, remembered->text, memory::MemorySource::Conversation, "episodic", {},
        std::move(remembered->embedding));
  }
}

void LlmTurn::compact_after_streaming() {
  // A streaming turn whose session has grown past the token threshold compacts it now, while
  // the agent's turn lock is still held (so no later turn's save can be overwritten by it),
  // and only when the budgets still allow the summary's model call.
  if (!loop_ || request_.guest) return;
  const std::uint64_t tokens =
      vesk::compression::tokens_of_bytes(runtime::history_bytes(session_.messages));
  if (tokens <= kCompactionTokenThreshold) return;
  logger().info("Post-loop compaction triggered",
                {{"agent_id", agent_text_}, {"estimated_tokens", std::to_string(tokens)}});
  auto agent_budget = kernel_.spend_guard_->reserve_agent(owner_, agent_limits(quota_), 0.0);
  auto global_budget =
      kernel_.spend_guard_->reserve_global(global_limits(kernel_.global_budget()), 0.0);
  const bool allowed = agent_budget && global_budget &&
                       std::holds_alternative<memory::SpendReservation>(*agent_budget) &&
                       std::holds_alternative<memory::SpendReservation>(*global_budget);
  if (!allowed) {
    logger().warn("Post-loop compaction failed: the budget does not allow it",
                  {{"agent_id", agent_text_}});
  } else if (auto compacted =
                 session_saved_
                     // The session as this turn saved it, without reading it again.
                     ? compact_saved_session(kernel_.compaction_host(), *kernel_.memory_, id_,
                                             session_)
                     : compact_session(kernel_.compaction_host(), *kernel_.memory_, id_);
             !compacted) {
    logger().warn("Post-loop compaction failed: " + compacted.error().text(),
                  {{"agent_id", agent_text_}});
  }
}

void LlmTurn::record_orchestration_end(const runtime::AgentLoopResult& result, double cost) {
  // The turn's part of an orchestration; its root also closes the whole trace. A streamed
  // turn records no part of it.
  if (!orchestration_ || events_ != nullptr) return;
  auto& agents = *kernel_.agents_;
  const auto& chain = orchestration_->call_chain;
  const std::optional<AgentId> parent =
      chain.size() >= 2 ? std::optional(chain[chain.size() - 2]) : std::nullopt;
  record_turn_trace(
      agents, *orchestration_, id_, parent,
      TraceEventType::AgentCompleted{result.response.size(), result.total_usage.input_tokens,
                                     result.total_usage.output_tokens, result.latency_ms, cost});
  if (!orchestration_root_) return;
  const auto traces = agents.orchestration_trace_snapshot();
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
  finish_turn_conversation_run(
      *run_, report.result,
      {.model = model_,
       .provider = provider_,
       .usage_event_id = std::move(usage_event_id_),
       .estimated_cost_usd = cost,
       .redact = kernel_.turn_state_->telemetry.current().config.redact_message_bodies});
}

}  // namespace velmiros::kernel
