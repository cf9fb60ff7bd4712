// The steps of the kernel's LLM turn before its loop: the start of an orchestration, the
// owner's quota, the turn's session, the budget reservations, pre-emptive compaction, the
// working manifest (workspace, tools, model routing), the driver and the telemetry run.
#include "llm_turn.hpp"

#include <limits>

#include "velmiros/runtime/drivers/coding_agent_drivers.hpp"
#include "velmiros/runtime/graph_memory/project_skill_node.hpp"
#include "velmiros/runtime/prompt/tools_section.hpp"
#include "velmiros/runtime/tool_runner/guest_turn_tools.hpp"
#include "velmiros/runtime/web/link_understanding.hpp"

namespace velmiros::kernel {
namespace {

using llm_turn_steps::agent_limits;
using llm_turn_steps::global_limits;
using llm_turn_steps::kCompactionTokenThreshold;
using llm_turn_steps::logger;
using llm_turn_steps::record_turn_trace;
using turn_support::kRefusalOutputTokens;
using turn_support::request_tokens;

constexpr std::uint64_t kCompactionMessageThreshold = 30;

std::uint64_t session_chars(const types::AgentManifest& manifest, const memory::Session& session) {
  return manifest.model.system_prompt.size() + runtime::history_bytes(session.messages);
}

std::uint64_t saturating_threshold(std::uint64_t headroom) {
  const double value = static_cast<double>(headroom) * 0.8;
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

// `["a", "b"]`. The text of the last list this thread named is kept while the turn's list is
// that very list.
const std::string& quoted_tool_names(const runtime::ToolList& tools) {
  thread_local runtime::ToolList named;
  thread_local std::string text = "[]";
  if (named.shares(tools)) return text;
  std::string names;
  for (const auto& tool : tools) {
    names += names.empty() ? "\"" : ", \"";
    names += tool.name + "\"";
  }
  named = tools;
  text = "[" + names + "]";
  return text;
}

}  // namespace

void LlmTurn::begin_orchestration() {
  orchestration_ = request_.orchestration;
  // A context left waiting for the agent goes to its next turn answered in one piece: a
  // streamed turn works only in the context its message carries.
  const bool streamed = events_ != nullptr;
  if (!orchestration_ && !streamed) {
    orchestration_ = kernel_.turn_tables_.take_pending_orchestration_context(id_);
  }
  // What a spawn or a claimed task left for the agent's next turn.
  if (!orchestration_ && !streamed) {
    orchestration_ = kernel_.agents_->take_orchestration_context(id_);
  }
  // The start of an orchestration, recorded by its root turn once until that turn completes.
  // Only a turn answered in one piece records the trace: a streamed turn records none of it.
  orchestration_root_ = events_ == nullptr && orchestration_ && orchestration_->depth == 0 &&
                        orchestration_->orchestrator_id == id_;
  if (orchestration_root_ && !kernel_.turn_tables_.in_flight_contains(orchestration_->trace_id)) {
    kernel_.turn_tables_.in_flight_insert(orchestration_->trace_id);
    record_turn_trace(*kernel_.agents_, *orchestration_, id_, std::nullopt,
                      TraceEventType::OrchestrationStart{
                          types::orchestration_pattern_json_text(orchestration_->pattern),
                          trace_initial_input(request_.message)});
  }
}

void LlmTurn::take_owner_quota() {
  quota_ = manifest_.resources;
  kernel_.agents_->registry().read_agent_entry(
      owner_, [this](const AgentEntry& owner) { quota_ = owner.manifest.resources; });
}

KernelOpResult<void> LlmTurn::load_session() {
  // The turn's own copy; an absent one starts empty under the entry's id. The messages the
  // session's last turn held are taken when the row still holds what that turn saved.
  // A guest's turn runs in that sender's own session, never in the agent's main one.
  const base::Uuid session_id = request_.guest ? request_.guest->session_id : entry_.session_id;
  auto known = kernel_.turn_tables_.take_session_messages(session_id, &session_paired_);
  paired_blob_ = known.blob;
  auto stored = kernel_.memory_->sessions().get_session(session_id, std::move(known));
  if (!stored) return std::unexpected(from_memory_error(stored.error()));
  if (*stored && (**stored).agent_id == id_) {
    session_ = std::move(**stored);
  } else if (*stored) {
    // A guest session id is derived from the agent: another agent's row is never taken over.
    return std::unexpected(KernelError::internal("The sender's session belongs to another agent"));
  } else {
    session_.id = session_id;
    session_.agent_id = id_;
  }
  return {};
}

KernelOpResult<void> LlmTurn::reserve_budget() {
  // Budget checks come before every paid call of the turn, the compaction's summary included.
  // The guard reserves the estimate, so concurrent turns do not pass on the same remainder.
  const std::string model_id = manifest_.model.model;
  const std::uint64_t session_tokens =
      vesk::compression::tokens_of_bytes(session_chars(manifest_, session_));
  const std::uint64_t message_tokens = request_tokens(request_);
  est_input_ =
      session_tokens > UINT64_MAX - message_tokens ? UINT64_MAX : session_tokens + message_tokens;
  estimate_ = !kernel_.catalog_ ? 0.0
              : is_free_model(model_id)
                  ? 0.0
                  : list_price_usd(catalog_model(model_id), est_input_, kRefusalOutputTokens);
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
  const QuotaBlockReason reason = quota_block_reason(refusal);
  const std::string text =
      cost_refusal_text(reason, global ? std::nullopt : std::optional(base::to_string(owner_)),
                        refusal.spent, refusal.limit);
  memory::QuotaBlockRecord block{owner_, std::string(quota_block_key(reason)), est_input_,
                                 kRefusalOutputTokens, estimate_};
  // The row only feeds the quota reports; the refusal reaches the caller without it.
  (void)kernel_.usage_->insert_quota_block_event(block);
  kernel_.record_quota_block(entry_, request_, source, text);
  return std::unexpected(KernelError::of(KernelErrorKind::QuotaExceeded, text));
}

void LlmTurn::compact_large_session() {
  // A compaction writes its summary into the canonical session the owner's channels share: a
  // guest's session is not compacted.
  if (request_.guest) return;
  // The agent's turn lock is held, so no other turn of the agent saves the session meanwhile.
  const std::uint64_t n = session_.messages.size();
  const std::uint64_t tokens =
      vesk::compression::tokens_of_bytes(session_chars(manifest_, session_));
  const auto headroom = kernel_.agents_->token_quota_headroom(owner_);
  const bool over_quota = headroom && tokens > saturating_threshold(*headroom) && n >= 5;
  // A streamed turn says so in its own words, and names the triggers other than the count.
  const bool streamed = events_ != nullptr;
  if (streamed && tokens > kCompactionTokenThreshold && n <= kCompactionMessageThreshold) {
    logger().info("Token-based compaction triggered (messages below threshold but tokens above)",
                  {{"agent_id", agent_text_},
                   {"estimated_tokens", std::to_string(tokens)},
                   {"messages", std::to_string(n)}});
  }
  if (streamed && over_quota) {
    logger().info(
        "Quota-headroom compaction triggered (session would consume >80% of remaining quota)",
        {{"agent_id", agent_text_},
         {"estimated_tokens", std::to_string(tokens)},
         {"quota_headroom", std::to_string(*headroom)}});
  }
  if (n <= kCompactionMessageThreshold && tokens <= kCompactionTokenThreshold && !over_quota) {
    return;
  }
  if (streamed) {
    logger().info("Auto-compacting session",
                  {{"agent_id", agent_text_}, {"messages", std::to_string(n)}});
  } else {
    logger().info("Pre-emptive compaction before LLM call",
                  {{"agent_id", agent_text_},
                   {"messages", std::to_string(n)},
                   {"estimated_tokens", std::to_string(tokens)}});
  }
  // The turn's session is the one loaded above, unchanged since; afterwards it is the stored one.
  auto report = compact_held_session(kernel_.compaction_host(), *kernel_.memory_, id_, session_);
  if (report) {
    logger().info(*report, {{"agent_id", agent_text_}});
  } else {
    logger().warn(
        std::string(streamed ? "Auto-compaction failed: " : "Pre-emptive compaction failed: ") +
            report.error().text(),
        {{"agent_id", agent_text_}});
  }
}

void LlmTurn::prepare_workspace() {
  // The working manifest (the entry's, taken at the start); an agent without a workspace gets
  // its default one.
  // An adaptive workflow step may set the turn's output tokens; a value past 32 bits is ignored.
  if (request_.adaptive_step && request_.adaptive_step->max_tokens &&
      *request_.adaptive_step->max_tokens <= std::numeric_limits<std::uint32_t>::max()) {
    manifest_.model.max_tokens = static_cast<std::uint32_t>(*request_.adaptive_step->max_tokens);
  }
  if (manifest_.workspace) return;
  const auto path = effective_workspaces_dir(config()) / manifest_.name;
  if (auto prepared = prepare_agent_workspace(path); prepared) {
    manifest_.workspace = path;
    // The registry keeps it for the next turn; an agent removed meanwhile, or a row that could
    // not be rewritten, leaves this turn's copy with the workspace all the same.
    (void)kernel_.agents_->update_agent_workspace(id_, path);
  } else {
    logger().warn(std::string(events_ ? "Failed to backfill workspace (streaming): "
                                      : "Failed to backfill workspace: ") +
                      prepared.error().text(),
                  {{"agent_id", agent_text_}});
  }
}

void LlmTurn::select_tools(runtime::StampMemo& looks) {
  std::vector<std::string> project_skills;
  const SkillService::SnapshotTurn turn{agent_text_, static_cast<bool>(loop_), &project_skills,
                                        &looks};
  skills_ = kernel_.skills().snapshot(manifest_.workspace, &turn);
  if (manifest_.workspace) {
    for (const auto& name : project_skills) {
      // A missing trace in the memory graph changes nothing for the turn.
      (void)runtime::record_project_skill_node(config().home_dir, agent_text_, name,
                                               *manifest_.workspace);
    }
  }
  // Tools: offered only when a dispatch can run them; the skills are the turn's own snapshot.
  dispatch_ = std::atomic_load(&kernel_.turn_state_->tool_dispatch);
  skill_summaries_ = kernel_.skills().summaries_of(skills_);
  if (auto defs = kernel_.turn_tool_list(id_, skill_summaries_); defs && dispatch_) {
    tools_ = std::move(*defs);
  }
  // A workflow step in adaptive mode narrows the selection; the list is the turn's from here on
  // (prompt, loop and the selection log line).
  if (request_.adaptive_step) {
    runtime::narrow_tools_for_adaptive_step(tools_.edit(), request_.adaptive_step->tool_allowlist,
                                            request_.adaptive_step->allow_subagents);
  }
  // A turn of server-transcribed speech offers no tool that searches the web, runs a shell,
  // sends to a chat channel or belongs to the VESK or Google Workspace tool servers: a spoken
  // request in the dashboard should set none of them off by itself.
  if (request_.voice_turn) {
    std::erase_if(tools_.edit(), [](const types::ToolDefinition& tool) {
      return !runtime::survives_tool_strip(tool);
    });
  }
  if (request_.guest && !request_.guest->host_tools) {
    std::erase_if(tools_.edit(), [](const types::ToolDefinition& tool) {
      return !runtime::tool_allowed_in_guest_turn(tool);
    });
    // The capability gate lets some tools pass that were not offered; a guest's turn runs
    // none but those it was offered.
    if (dispatch_) dispatch_ = runtime::guest_turn_dispatch(dispatch_);
  }
  if (loop_) return;
  // The names' text is this thread's kept one (about 1.5 KB): pointed at, not copied.
  logger().info("Tools selected for LLM request",
                {{"agent", base::LogBorrowedText{entry_.name}},
                 {"agent_id", base::LogBorrowedText{agent_text_}},
                 {"tool_count", std::to_string(tools_.size())},
                 {"tool_names", base::LogBorrowedText{quoted_tool_names(tools_)}}});
}

void LlmTurn::choose_model() {
  // The pinned model in stable mode, else the routing by task complexity. A streamed turn asks
  // the manifest's own model: it is neither routed nor pinned, and leaves no routing line.
  if (events_ != nullptr) return;
  if (config().mode == types::KernelMode::Stable) {
    if (manifest_.pinned_model) {
      logger().info("Stable mode: using pinned model",
                    {{"agent", manifest_.name}, {"pinned_model", *manifest_.pinned_model}});
      manifest_.model.model = *manifest_.pinned_model;
    }
    return;
  }
  if (!manifest_.routing) return;
  // The catalog is read under its reader lock: a reload or a provider change may rewrite it
  // while the turn routes.
  types::ModelRoutingConfig routing = *manifest_.routing;
  kernel_.agents_->read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    if (catalog) resolve_routing_aliases(routing, *catalog);
  });
  runtime::CompletionRequest probe;
  // The request the turn would send, with the user's text alone: the score reads its shape.
  probe.model = strip_provider_prefix(manifest_.model.model, manifest_.model.provider);
  probe.messages.push_back(types::Message{types::Role::user, request_.message});
  probe.tools = tools_;
  probe.max_tokens = manifest_.model.max_tokens;
  probe.temperature = manifest_.model.temperature;
  probe.system = manifest_.model.system_prompt;
  const auto [task_complexity, routed] = route_model(routing, probe);
  const std::string complexity(types::task_complexity_text(task_complexity));
  logger().info("Model routing applied",
                {{"agent", manifest_.name}, {"complexity", complexity}, {"routed_model", routed}});
  manifest_.model.model = routed;
  kernel_.agents_->read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    if (!catalog) return;
    if (const auto* found = runtime::find_catalog_model(*catalog, routed);
        found && found->provider != manifest_.model.provider) {
      logger().info("Model routing changed provider",
                    {{"old", manifest_.model.provider}, {"new", found->provider}});
      manifest_.model.provider = found->provider;
    }
  });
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
  // A coding-agent program runs its own tools on this computer, whatever the turn offers.
  if (request_.guest && !request_.guest->host_tools &&
      (dynamic_cast<const runtime::ClaudeCodeDriver*>(driver->get()) ||
       dynamic_cast<const runtime::QwenCodeDriver*>(driver->get()))) {
    return std::unexpected(
        KernelError::of(KernelErrorKind::CapabilityDenied, std::string(kGuestAgentRefusal)));
  }
  driver_ = std::move(*driver);
  if (const auto* found = catalog_model(manifest_.model.model);
      found && found->context_window > 0) {
    context_window_ = found->context_window;
  }
  return {};
}

const runtime::ModelCatalogEntry* LlmTurn::catalog_model(std::string_view name) {
  if (!kernel_.catalog_) return nullptr;
  for (const auto& [known, entry] : catalog_models_) {
    if (known == name) return entry.get();
  }
  const auto& [_, entry] =
      catalog_models_.emplace_back(std::string(name), kernel_.agents_->catalog_model(name));
  return entry.get();
}

void LlmTurn::add_link_context() {
  // The links of the message, listed for the model to fetch when link understanding is on; added
  // after the model choice and the eco mode, so that the quota records, the routing score, the
  // eco decision and a module agent read the text as it was sent.
  if (const auto& links = config().links; links.enabled) {
    request_.message += runtime::web::link_context_block(runtime::web::extract_link_context(
        request_.message, static_cast<std::size_t>(links.max_links)));
  }
}

void LlmTurn::open_telemetry_run() {
  if (const auto state = kernel_.turn_state_->telemetry.current(); state.store) {
    auto opened = memory::begin_conversation_run(
        state.store, agent_text_, base::to_string(session_.id), entry_.name, request_.sender_id,
        request_.message, state.config.redact_message_bodies);
    if (opened) {
      run_ = *opened;
    } else {
      logger().warn("conversation_telemetry: begin failed", {{"error", opened.error().text()}});
    }
  }
  if (run_) kernel_.agents_->set_conversation_run(id_, run_);
}

}  // namespace velmiros::kernel
