// The set-up of one agent turn, before its first model call: the turn's start, recall and the
// base prompt, the planner decision, the compressed user message, the working history, the
// loop state and the recovery patterns.
#include "agent_turn_state.hpp"
#include "velmiros/runtime/loop/editor_bridge.hpp"

#include "velmiros/runtime/tool_runner/capability_gate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/runtime/compaction/context_budget.hpp"
#include "velmiros/runtime/compaction/context_overflow.hpp"
#include "velmiros/runtime/compaction/session_repair.hpp"
#include "velmiros/runtime/drivers/text_vitals.hpp"
#include "velmiros/runtime/graph_memory/compose_memory.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/graph_memory/prompt_accounting.hpp"
#include "velmiros/runtime/hardening/host_tool_gate.hpp"
#include "velmiros/runtime/hardening/loop_guard.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/hardening/tool_call_checks.hpp"
#include "velmiros/runtime/hardening/tool_selection.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/hardening/turn_trace.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_session.hpp"
#include "velmiros/runtime/loop/loop_summary.hpp"
#include "velmiros/runtime/loop/planner_eligibility.hpp"
#include "velmiros/runtime/loop/reply_directives.hpp"
#include "velmiros/runtime/loop/turn_eco.hpp"
#include "velmiros/runtime/loop/turn_texts.hpp"
#include "velmiros/runtime/loop/turn_tools.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/prompt/compose_telemetry.hpp"
#include "velmiros/runtime/prompt/orchestration_section.hpp"
#include "velmiros/runtime/prompt/prompt_builder.hpp"
#include "velmiros/runtime/small_talk/conversation_turn.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/runtime/vesk_runtime_bridge/runtime_turn_bridge.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/compression/compression_metrics.hpp"
#include "vesk/compression/compression_profiles.hpp"
#include "vesk/compression/eco_mode.hpp"

namespace velmiros::runtime {
namespace {

using turn_steps::blocks_message;
using turn_steps::loop_log;
using turn_steps::text_message;
using turn_steps::tool_result_block;

namespace texts = turn_texts;
using types::ContentBlock;
using types::Message;
using types::Role;

using turn_steps::counters;
using turn_steps::memory_write_allowed;

// The name the approval policy knows the language-runtime engine by.
constexpr std::string_view kVeskRuntimeEngineTool = "vesk_runtime_engine";

bool memory_read_allowed(const GraphMemoryControls& controls) {
  return graph_memory_prompt_allowed(controls);
}

// Removes image blocks from stored messages: images reach the model in their own turn only.
// The index of the first message changed (the count when none was).
std::size_t strip_stored_images(std::vector<Message>& messages) {
  std::size_t first_changed = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto* blocks = std::get_if<std::vector<ContentBlock>>(&messages[i].content);
    if (!blocks) continue;
    const auto images = std::erase_if(*blocks, [](const ContentBlock& block) {
      return std::holds_alternative<ContentBlock::Image>(block.value);
    });
    if (images == 0) continue;
    first_changed = std::min(first_changed, i);
    if (blocks->empty()) {
      blocks->push_back(ContentBlock{ContentBlock::Text{std::string(texts::kImageProcessed), {}}});
    }
  }
  return first_changed;
}

}  // namespace

void AgentTurn::State::emit_turn_start_event(std::string_view agent_name, std::string_view agent_id,
                                             std::string_view session_id, std::string_view provider,
                                             std::string_view model,
                                             nlohmann::json user_message) const {
  telemetry_event("turn_start", {{"agent_name", agent_name},
                                 {"agent_id", agent_id},
                                 {"session_id", session_id},
                                 {"provider", provider},
                                 {"model", model},
                                 {"user_message", std::move(user_message)}});
}

void AgentTurn::State::emit_infer_snapshot_event(nlohmann::json control_plane,
                                                 nlohmann::json tool_patch) const {
  telemetry_event("infer_snapshot", {{"infer_control_plane", std::move(control_plane)},
                                     {"active_infer_tool_patch", std::move(tool_patch)}});
}

void AgentTurn::State::start_turn() {
  loop_log().info(by_mode("Starting agent loop", "Starting streaming agent loop"),
                  {{"agent", manifest().name}});
  agent_id = base::to_string(session().agent_id);
  if (inputs.telemetry) {
    // A run begun with redaction keeps only the message's length.
    nlohmann::json message = inputs.user_message;
    if (inputs.telemetry->redact) {
      message = {{"redacted", true}, {"chars", char_count(inputs.user_message)}};
    }
    emit_turn_start_event(manifest().name, agent_id, base::to_string(session().id),
                          manifest().model.provider, manifest().model.model, std::move(message));
    // The native-inference state the turn starts from, whichever path it then takes. The
    // server's tool patch lives for one iteration of the planner path, so a turn starts without
    // one (the sticky workflow is a different record).
    const auto& plane = session().infer_control_plane;
    emit_infer_snapshot_event(
        plane ? nlohmann::json::parse(memory::encode_infer_control_plane(*plane))
              : nlohmann::json(),
        active_infer_tool_patch ? nlohmann::json(*active_infer_tool_patch) : nlohmann::json());
  }
  learning = learning_switches(manifest(), inputs.env);
  memory_project_id = agent_memory_project_id(manifest(), inputs.env);
  writer = inputs.graph_memory;
  if (writer) {
    writer->begin_turn(base::to_string(session().id), memory_project_id,
                       orchestration_trace_id(inputs.orchestration));
  }
  if (!writer) {
    loop_log().warn(
        "VESK graph memory: writer unavailable — episodes, facts, patterns, persona prompt hook, "
        "and evolution will not run for this agent until the DB opens successfully (check path "
        "and permissions)",
        {{"agent_id", agent_id},
         {"error", inputs.graph_memory_error.value_or("")},
         {"expected_db", inputs.home_dir
                             ? agent_graph_memory_db_path(*inputs.home_dir, agent_id).string()
                             : std::string()}});
  }
  if (auto env = manifest().metadata.find("hand_allowed_env");
      env != manifest().metadata.end() && env->second.is_array()) {
    std::vector<std::string> names;
    bool all_text = true;
    for (const auto& name : env->second) {
      if (!name.is_string()) {
        all_text = false;
        break;
      }
      names.push_back(name.get<std::string>());
    }
    if (all_text) hand_allowed_env = std::move(names);
  }
  if (inputs.memory_controls.temporary_mode) {
    counters().temp_mode_suppressed_reads_total.fetch_add(1);
    loop_log().info(by_mode("Memory temporary mode enabled: skipping runtime memory recalls and "
                            "graph-memory prompt injection",
                            "Memory temporary mode enabled (streaming): skipping runtime memory "
                            "recalls and graph-memory prompt injection"),
                    {{"agent", manifest().name}});
  }
}

const AgentTurn::State::PreviousTurn& AgentTurn::State::previous_turn_seen() {
  if (!previous_turn) {
    previous_turn = PreviousTurn{.user_text = last_user_message_text(session().messages),
                                 .used_tools = last_turn_used_tools(session().messages)};
  }
  return *previous_turn;
}

void AgentTurn::State::recall_and_base_prompt() {
  std::vector<std::string> recalled;
  recall_allowed = memory_read_allowed(inputs.memory_controls);
  if (recall_allowed) {
    memory::MemoryFilter filter{.agent_id = session().agent_id};
    std::optional<std::vector<float>> vector;
    if (inputs.embedding) {
      auto embedded = inputs.embedding->embed_one(inputs.user_message);
      if (embedded) {
        loop_log().debug(fmt::format(fmt::runtime(by_mode("Using vector recall (dims={})",
                                                          "Using vector recall (streaming, "
                                                          "dims={})")),
                                     embedded->size()));
        vector = std::move(*embedded);
      } else {
        loop_log().warn(fmt::format(
            fmt::runtime(by_mode("Embedding recall failed, falling back to text search: {}",
                                 "Embedding recall failed (streaming), falling back to text "
                                 "search: {}")),
            embedded.error().text()));
      }
    }
    // The local table is read on this thread within the recall's limit; a remote service's
    // call is left to the workers. The prompt shows the memories' contents alone.
    const auto& semantic = inputs.substrate.semantic();
    const auto contents = [&](memory::MemoryResult<std::vector<memory::MemoryFragment>> found) {
      if (found) {
        for (auto& fragment : *found) recalled.push_back(std::move(fragment.content));
      }
    };
    if (semantic.remote()) {
      contents(vector
                   ? inputs.substrate.recall_memories_async(inputs.user_message, 5, filter, vector)
                         .wait(inputs.time_limits.memory_recall, inputs.stop)
                   : inputs.substrate.recall_async(inputs.user_message, 5, filter)
                         .wait(inputs.time_limits.memory_recall, inputs.stop));
    } else if (vector) {
      contents(memory::run_within(inputs.time_limits.memory_recall, inputs.stop, {}, [&] {
        return semantic.recall_memories(inputs.user_message, 5, filter, vector);
      }));
    } else if (auto found =
                   memory::run_within(inputs.time_limits.memory_recall, inputs.stop, {}, [&] {
                     return semantic.recall_memory_contents(inputs.user_message, 5, filter);
                   })) {
      recalled = std::move(*found);
    }
  }
  // The turn's own sections are appended below: a copy gets room for them, so that the first
  // of them does not copy the whole prompt again (a handed-over prompt was given room by its
  // maker).
  if (inputs.system_prompt) {
    system_prompt = std::move(*inputs.system_prompt);
    inputs.system_prompt.reset();
  } else {
    system_prompt.reserve(manifest().model.system_prompt.size() + kAppendedSectionsRoom);
    system_prompt = manifest().model.system_prompt;
  }
  fire(HookEvent::BeforePromptBuild, [&] {
    return nlohmann::json{{"system_prompt", system_prompt}, {"user_message", inputs.user_message}};
  });
  auto expanded = manifest().metadata.find("kernel_expanded_system_prompt_v1");
  if (expanded == manifest().metadata.end() || expanded->second != nlohmann::json(true)) {
    ensure_core_prompt_sections(system_prompt);
  }
  if (!recalled.empty()) {
    std::vector<RecalledMemory> memories;
    memories.reserve(recalled.size());
    for (auto& content : recalled) memories.push_back({{}, std::move(content)});
    system_prompt += "\n\n";
    append_memory_guidance_section(system_prompt, memories);
  }
  if (inputs.orchestration) {
    system_prompt +=
        "\n\n## Orchestration Context\n" +
        orchestration_context_section(*inputs.orchestration, inputs.limits.max_agent_call_depth);
  }
}

void AgentTurn::State::decide_planner() {
  std::optional<std::string> provider_url;
  if (inputs.kernel)
    provider_url = inputs.kernel->provider_base_url(std::string(manifest().model.provider));
  // The session does not hold this turn's message yet: its last user message is the previous
  // turn's.
  const auto& previous = previous_turn_seen();
  conversation_only =
      classify_turn_for_tool_gate(inputs.user_message, previous.user_text, manifest().metadata,
                                  session().last_tool_activity_unix_ms, previous.used_tools,
                                  base::now_unix_millis(), inputs.env);
  if (conversation_only) system_prompt += texts::kConversationalTurn;
  planner = resolve_planner_eligibility(
      PlannerEligibilityInput{.agent_id = agent_id,
                              .provider = manifest().model.provider,
                              .model = manifest().model.model,
                              .provider_url = provider_url,
                              .metadata = manifest().metadata,
                              .tier = inputs.model_tier,
                              .graph_memory_present = inputs.graph_memory != nullptr,
                              .conversation_only = conversation_only,
                              .host_conversation_tool_gate =
                                  host_conversation_tool_gate_enabled(manifest(), inputs.env)},
      inputs.env);
}

void AgentTurn::State::memory_graph_blocks() {
  // Each section of the block as the prompt got it, for the receipt (empty for no block).
  std::array<std::string, 8> rendered_sections;
  // The prompt gate is asked again for the block and for the persona line: each look counts.
  if (memory_read_allowed(inputs.memory_controls) && inputs.graph_memory) {
    const auto freshness = capability_hints_block(inputs.mcp_servers);
    memory_context = inputs.graph_memory->recall(inputs.memory_controls, inputs.user_message,
                                                 learning.failure_learning);
    memory_context.repo_context_freshness = freshness;
    if (!memory_context.empty()) {
      if (compose_graph_memory_as_segments_enabled(inputs.env)) {
        pre_graph_system_prompt = system_prompt;
        graph_memory_segments = graph_memory_compose_segments(memory_context);
      }
      rendered_sections = render_each_memory_section(memory_context);
      for (const auto& section : rendered_sections) system_prompt += section;
    }
    const auto& previous = previous_turn_seen();
    const SessionToolUse tool_use{.last_tool_activity_ms = session().last_tool_activity_unix_ms,
                                  .latest_user_text = previous.user_text,
                                  .last_turn_used_tools = previous.used_tools};
    const bool mission_enabled = inputs.kernel && inputs.kernel->mission_enabled(agent_id);
    inputs.graph_memory->missions_block(inputs.user_message, tool_use, system_prompt,
                                        mission_enabled,
                                        graph_memory_write_gate(inputs.memory_controls));
    if (!memory_context.selection_debug.empty() && loop_log().enabled(base::LogLevel::debug)) {
      auto why = nlohmann::json::array();
      for (const auto& record : memory_context.selection_debug) {
        why.push_back(selection_record_json(record));
      }
      loop_log().debug(by_mode("graph-memory why_selected diagnostics (non-streaming)",
                               "graph-memory why_selected diagnostics (streaming)"),
                       {{"agent_id", agent_id}, {"why_selected", why.dump()}});
    }
  }
  // A planner that is sent the persona in its snapshot does without it in the prompt.
  std::optional<std::string> persona_line;
  if (memory_read_allowed(inputs.memory_controls) && !persona_suppressed && inputs.graph_memory) {
    persona_line = inputs.graph_memory->persona_traits_line();
    if (persona_line) system_prompt += *persona_line;
  }
  if (recall_allowed && inputs.graph_memory && (!memory_context.empty() || persona_line)) {
    result.prompt_receipt =
        measure_graph_memory_prompt(inputs.memory_controls, memory_context, rendered_sections,
                                    persona_line, manifest().model.model, agent_id);
  }
  // The turn's writes go to the memory graph only where the write gate lets them. The turn's
  // writer is refused here and counted once, as the rollout refusal already is; each later write
  // point counts its own refusal when the turn reaches it.
  if (!memory_write_allowed(inputs.memory_controls)) {
    writer = nullptr;
    counters().temp_mode_suppressed_writes_total.fetch_add(1);
  }
  system_prompt += inputs.readiness_block;
  // A changed MCP readiness is remembered for the planner as a fact of its own, once this
  // turn's recall is done.
  if (writer && inputs.mcp_readiness_change) {
    std::vector<std::string> tags = {"readiness", "mcp", "planner"};
    for (const auto& id : inputs.mcp_readiness_change->check_ids) tags.push_back("readiness:" + id);
    writer->record_hint_fact("MCP readiness snapshot: " + inputs.mcp_readiness_change->digest,
                             0.95f, std::move(tags));
  }
}

void AgentTurn::State::compress_user_message() {
  effective_user_message = inputs.user_message;
  auto mode = vesk::compression::EfficientMode::Off;
  if (auto entry = manifest().metadata.find("efficient_mode");
      entry != manifest().metadata.end() && entry->second.is_string()) {
    mode = vesk::compression::parse_eco_mode_phrase(entry->second.get<std::string>());
  }
  auto compressed = vesk::compression::compress_prompt_text(inputs.user_message, mode);
  std::uint8_t savings = 0;
  if (compressed.compressed_tokens < compressed.original_tokens) {
    const auto p = compressed.compressed_tokens * 100 / compressed.original_tokens;
    savings = p <= 100 ? static_cast<std::uint8_t>(100 - p) : 0;
    const auto saved = compressed.original_tokens - compressed.compressed_tokens;
    if (inputs.streaming) {
      // The streaming turn's line carries the counts and the percentage; the saving figures
      // belong to the non-streaming line.
      loop_log().info("prompt:compressed (streaming)",
                      {{"orig_tok", compressed.original_tokens},
                       {"compressed_tok", compressed.compressed_tokens},
                       {"savings_pct", static_cast<std::uint64_t>(savings)}});
    } else {
      loop_log().info("prompt:compressed",
                      {{"orig_tok", compressed.original_tokens},
                       {"compressed_tok", compressed.compressed_tokens},
                       {"saved_tok", saved},
                       {"savings_pct", static_cast<std::uint64_t>(savings)},
                       {"est_savings_usd",
                        fmt::format("{:.6f}", static_cast<double>(saved) / 1'000'000.0 * 3.0)}});
    }
  }
  record_compression_counters(agent_id, vesk::compression::efficient_mode_name(mode),
                              inputs.user_message, compressed.text, savings);
  if (mode != vesk::compression::EfficientMode::Off) effective_user_message = compressed.text;
  if (inputs.home_dir) {
    vesk::compression::persist_compression_ema(*inputs.home_dir, agent_id, manifest(), mode,
                                               compressed, compressed.semantic_preservation_score);
  }
  user_compression = compressed;
  result.compression_savings_pct = savings;
  result.compression_semantic_score = compressed.semantic_preservation_score;
  if (mode != vesk::compression::EfficientMode::Off && savings > 0) {
    result.compressed_input = compressed.text;
  }
  std::optional<types::AdaptiveEcoTurnSnapshot> snapshot;
  if (auto entry = manifest().metadata.find("adaptive_eco"); entry != manifest().metadata.end()) {
    if (auto read = document::read_value<types::AdaptiveEcoTurnSnapshot>(
            document::from_json(entry->second))) {
      snapshot = std::move(*read);
    }
  }
  if (snapshot) {
    if (inputs.home_dir) {
      vesk::compression::merge_cache_policy(*inputs.home_dir, agent_id, manifest(), *snapshot);
    }
    result.adaptive_confidence =
        adaptive_eco_score(*snapshot, compressed.semantic_preservation_score);
    result.adaptive_eco_effective_mode = snapshot->effective_mode;
    result.adaptive_eco_recommended_mode = snapshot->recommended_mode;
    result.adaptive_eco_reason_codes = snapshot->reason_codes;
  }
  result.eco_counterfactual =
      compute_eco_counterfactual(inputs.user_message, mode, compressed, savings, snapshot);
}

std::vector<Message> AgentTurn::State::repaired_working() const {
  const auto* first =
      working.empty() ? nullptr : std::get_if<std::string>(&working.front().content);
  // The repair itself holds the fold to a leading user text.
  const bool context_first = leading_context && first != nullptr && *first == *leading_context;
  return repair_message_history(working,
                                {.leading_context = context_first, .paired = &working_paired})
      .messages;
}

void AgentTurn::State::build_working_history() {
  // The session keeps what the user wrote; only the model sees the compressed form.
  Message user;
  user.role = Role::user;
  if (inputs.user_blocks) {
    user.content = *inputs.user_blocks;
  } else {
    user.content = inputs.user_message;
  }
  user.visibility = inputs.visibility.value_or(types::Visibility::both);
  // A turn that ended before its answer (a failed or stopped model call, a crash) left the
  // session ending on the user's side. A second user message behind it would make every later
  // turn's repair merge the two (and warn each time): the missing answer is stored instead.
  if (!session().messages.empty() && session().messages.back().role == Role::user) {
    session().messages.push_back(text_message(Role::assistant, std::string(texts::kNoReplyGiven)));
  }
  session().messages.push_back(user);
  // The model is never sent a message's host metadata (the turn figures and the memory receipt
  // of each answer, the largest part of a stored answer), so the working copy leaves it out.
  working.clear();
  // With room for the leading context message put in front below.
  working.reserve(session().messages.size() + 1);
  // A stored system message and what is meant for the user's eyes alone (the turn's own message
  // too, when it was sent so) are not the model's to see.
  bool left_out = false;
  for (const auto& message : session().messages) {
    if (message.role == Role::system || message.visibility == types::Visibility::user_only) {
      left_out = true;
      continue;
    }
    working.push_back(Message{.role = message.role,
                              .content = message.content,
                              .orchestration_ctx = message.orchestration_ctx,
                              .visibility = message.visibility});
  }
  if (!inputs.user_blocks && effective_user_message != inputs.user_message &&
      user.visibility != types::Visibility::user_only) {
    working.back().content = effective_user_message;
  }
  note_session_changed(strip_stored_images(session().messages));
  // The mark of how the session's messages pair up holds for a copy of all of them only.
  PairedPrefix copy_paired;
  if (left_out) session_paired = {};
  PairedPrefix& paired = left_out ? copy_paired : session_paired;
  working = repair_owned_history(std::move(working), {.paired = &paired}).messages;
  working_paired = paired;
  inject_editor_bridge_context(working, inputs.kernel, agent_id, inputs.env);
  if (auto canonical = manifest().metadata.find("canonical_context_msg");
      canonical != manifest().metadata.end() && canonical->second.is_string() &&
      !canonical->second.get<std::string>().empty()) {
    leading_context = canonical->second.get<std::string>();
    working.insert(working.begin(), text_message(Role::user, *leading_context));
  }
  const auto limit = inputs.limits.max_history_messages;
  if (working.size() > limit) {
    const auto trimming = working.size() - limit;
    loop_log().warn(
        inputs.streaming ? "Trimming old messages to prevent context overflow (streaming)"
                         : "Trimming old messages to prevent context overflow",
        {{"agent", manifest().name}, {"total_messages", working.size()}, {"trimming", trimming}});
    working.erase(working.begin(), working.begin() + static_cast<std::ptrdiff_t>(trimming));
    working_paired = {};
    working = repaired_working();
    working_paired = {};
  }
}

void AgentTurn::State::score_turn_prompt() {
  // Once per turn, on the trimmed history: the composed form is scored (and with the apply
  // switch on, may replace the prompt the model is sent).
  const auto search = writer ? graph_failure_recall_search(writer) : FailureRecallSearch{};
  auto failure_recall = compose_telemetry_hook(agent_id, inputs.user_message, &search);
  std::optional<std::vector<PromptSegment>> sections;
  std::optional<std::string> base_prompt;
  if (graph_memory_segments && !graph_memory_segments->empty()) {
    sections = std::move(graph_memory_segments);
    base_prompt = std::move(pre_graph_system_prompt);
  }
  graph_memory_segments.reset();
  pre_graph_system_prompt.reset();
  score_composed_prompt(agent_id, system_prompt, working, inputs.user_message,
                        std::move(failure_recall), std::move(sections), std::move(base_prompt));
}

void AgentTurn::State::init_loop_state() {
  max_iterations =
      manifest().autonomous ? manifest().autonomous->max_iterations : inputs.limits.max_iterations;
  guard = LoopGuard{.config = loop_guard_config(max_iterations)};
  budget.context_window_tokens = inputs.context_window_tokens.value_or(200'000);
  started = std::chrono::steady_clock::now();
  if (!runtime_engine_approved()) return;
  // The agent's language-runtime turn runs before the ordinary loop; only its telemetry
  // travels on, the loop answers the user as usual. Its frame names the agent and the trace:
  // the compression of the message belongs to the loop's own episode.
  const auto telemetry = vesk_runtime_prelude(PreludeTurn{
      .manifest = manifest(),
      .writer = writer,
      .user_message = effective_user_message,
      .trace_event =
          build_turn_trace_event(agent_id, inputs.orchestration, std::nullopt, std::nullopt),
      .conversation_only = conversation_only,
      .failure_learning = learning.failure_learning,
      .max_agent_call_depth = inputs.limits.max_agent_call_depth,
      .env = inputs.env});
  if (!telemetry) return;
  result.vesk_runtime_telemetry =
      telemetry->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (inputs.on_vesk_runtime_telemetry) inputs.on_vesk_runtime_telemetry(*telemetry);
}

bool AgentTurn::State::runtime_engine_approved() const {
  if (!inputs.kernel || !vesk_runtime_engine_enabled(manifest(), inputs.env) ||
      !inputs.kernel->requires_approval(kVeskRuntimeEngineTool)) {
    return true;
  }
  // A human decides whether the engine runs; either way the ordinary loop answers the turn.
  const std::size_t length =
      inputs.streaming ? text::utf8_length(effective_user_message) : effective_user_message.size();
  const std::string summary =
      fmt::format("{} requests vesk-runtime-engine (message {} chars)", manifest().name, length);
  auto decision = inputs.kernel->request_approval(agent_id, kVeskRuntimeEngineTool, summary);
  if (decision && *decision) return true;
  if (decision) {
    loop_log().warn(
        inputs.streaming
            ? "vesk-runtime-engine: human approval denied \u2014 continuing with Marlquin loop "
              "(streaming)"
            : "vesk-runtime-engine: human approval denied \u2014 continuing with Marlquin loop",
        {{"agent", manifest().name}});
    return false;
  }
  loop_log().warn(
      inputs.streaming
          ? "vesk-runtime-engine: approval request failed \u2014 continuing with Marlquin loop "
            "(streaming)"
          : "vesk-runtime-engine: approval request failed \u2014 continuing with Marlquin loop",
      {{"agent", manifest().name}, {"error", decision.error().text()}});
  return false;
}

void AgentTurn::State::seed_recovery_patterns() const {
  // The null writer keeps nothing: an agent marked as seeded into it would never get the
  // patterns into the graph that replaces it.
  if (!writer || !inputs.home_dir ||
      dynamic_cast<const NullGraphMemoryWriter*>(writer.get()) != nullptr) {
    return;
  }
  // The marker is looked at on every turn: it alone tells a seeded agent, so one deleted
  // while the daemon runs brings the patterns back at the next turn.
  // The patterns are the agent's, not this turn's: the agent's graph writer would give them the
  // turn's project and trace, so they are written without either.
  auto* agent_writer = dynamic_cast<AgentGraphMemoryWriter*>(writer.get());
  seed_loop_recovery_patterns(
      [this, agent_writer](const LoopRecoverySeed& seed) {
        std::vector<std::string> tools(seed.tool_sequence.begin(), seed.tool_sequence.end());
        if (agent_writer) {
          return agent_writer
              ->record_pattern_with_outcome(std::string(seed.name), std::move(tools),
                                            seed.confidence, std::nullopt, std::nullopt)
              .has_value();
        }
        return writer->record_pattern(
            TurnPatternCandidate{std::string(seed.name), std::move(tools), seed.confidence},
            learning.auto_submit_patterns);
      },
      agent_id, kept_loop_recovery_marker_path(*inputs.home_dir, agent_id), inputs.env);
}

}  // namespace velmiros::runtime
