// The steps of one agent turn: the set-up, the head of each iteration, the model call and the
// handling of each answer; the tool phase is in turn_tool_phase.cpp, the state both share in
// agent_turn_state.hpp.
#include "velmiros/runtime/loop/agent_turn.hpp"

#include "agent_turn_state.hpp"

#include "velmiros/runtime/tool_runner/capability_gate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/env_switch.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/memory/conversation_telemetry.hpp"
#include "velmiros/memory/substrate.hpp"
#include "velmiros/runtime/compaction/context_budget.hpp"
#include "velmiros/runtime/compaction/context_overflow.hpp"
#include "velmiros/runtime/compaction/session_repair.hpp"
#include "velmiros/runtime/drivers/text_vitals.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/graph_memory/prompt_accounting.hpp"
#include "velmiros/runtime/hardening/host_tool_gate.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/hardening/tool_selection.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/hardening/turn_trace.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_session.hpp"
#include "velmiros/runtime/loop/agent_loop_counters.hpp"
#include "velmiros/runtime/loop/conversation_turn.hpp"
#include "velmiros/runtime/loop/loop_guard.hpp"
#include "velmiros/runtime/loop/loop_summary.hpp"
#include "velmiros/runtime/loop/planner_eligibility.hpp"
#include "velmiros/runtime/loop/reply_directives.hpp"
#include "velmiros/runtime/loop/turn_eco.hpp"
#include "velmiros/runtime/loop/turn_texts.hpp"
#include "velmiros/runtime/loop/turn_tools.hpp"
#include "velmiros/runtime/prompt/orchestration_section.hpp"
#include "velmiros/runtime/prompt/prompt_builder.hpp"
#include "velmiros/runtime/tool_runner/orchestration_access.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/compression/compression_metrics.hpp"
#include "vesk/compression/compression_profiles.hpp"
#include "vesk/compression/eco_mode.hpp"

namespace velmiros::runtime {

namespace turn_steps {

const base::Logger& loop_log() {
  static const base::Logger logger("velmiros_runtime::agent_loop");
  return logger;
}

types::Message text_message(types::Role role, std::string text) {
  types::Message message;
  message.role = role;
  message.content = std::move(text);
  return message;
}

types::Message blocks_message(types::Role role, std::vector<types::ContentBlock> blocks) {
  types::Message message;
  message.role = role;
  message.content = std::move(blocks);
  return message;
}

types::ContentBlock tool_result_block(std::string id, std::string name, std::string content,
                                      bool is_error) {
  return types::ContentBlock{types::ContentBlock::ToolResult{std::move(id), std::move(name),
                                                             std::move(content), is_error}};
}

}  // namespace turn_steps

namespace {

using turn_steps::blocks_message;
using turn_steps::loop_log;
using turn_steps::text_message;
using turn_steps::tool_result_block;

namespace texts = turn_texts;
using types::ContentBlock;
using types::Message;
using types::Role;

AgentLoopCounters& counters() {
  return agent_loop_counters();
}

// Rollout rules of the write gate; false when they refuse.
bool rollout_allows(const GraphMemoryControls& controls, std::atomic<std::uint64_t>& refused) {
  const auto& mode = controls.rollout_mode;
  const bool allowed = mode == "internal" ? controls.internal_agent
                       : mode == "opt_in" ? (controls.opt_in_agent || controls.internal_agent)
                                          : mode != "off";
  if (!allowed) refused.fetch_add(1);
  return allowed;
}

bool memory_read_allowed(const GraphMemoryControls& controls) {
  return graph_memory_prompt_allowed(controls);
}

bool memory_write_allowed(const GraphMemoryControls& controls) {
  if (!rollout_allows(controls, counters().rollout_suppressed_writes_total)) return false;
  return controls.enabled && !controls.temporary_mode;
}

std::string last_user_text(const std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == Role::user) return message_content_gate_text(it->content);
  }
  return {};
}

// The answer has something in it: text (white space counts), thinking, an image, a tool use.
bool has_substance(const CompletionResponse& response, std::string_view reply_text) {
  if (!text::trim_white_space(reply_text).empty() || !response.tool_calls.empty()) return true;
  for (const auto& block : response.content) {
    if (const auto* t = std::get_if<ContentBlock::Text>(&block.value)) {
      if (!t->text.empty()) return true;
    } else if (const auto* thinking = std::get_if<ContentBlock::Thinking>(&block.value)) {
      if (!thinking->thinking.empty()) return true;
    } else if (std::holds_alternative<ContentBlock::Image>(block.value) ||
               std::holds_alternative<ContentBlock::ToolUse>(block.value)) {
      return true;
    }
  }
  return false;
}

bool is_silent_reply(const ReplyDirectives& directives) {
  const auto trimmed = text::trim_white_space(directives.text);
  return trimmed == "NO_REPLY" || text::iequals_ascii(trimmed, "[silent]") || directives.silent;
}

std::string trajectory_outcome(AgentLoopOutcome outcome) {
  switch (outcome) {
    case AgentLoopOutcome::Completed:
    case AgentLoopOutcome::Silent:
    case AgentLoopOutcome::PlannerCompleted:
      return "success";
    case AgentLoopOutcome::FailedSafely:
    case AgentLoopOutcome::ProviderFailure:
      return "aborted";
    case AgentLoopOutcome::MaxContinuations:
    case AgentLoopOutcome::MaxIterations:
      return "partial_success";
    case AgentLoopOutcome::BlockedByLoopGuard:
    case AgentLoopOutcome::VeskAuthoringUnresolved:
      return "failure";
  }
  return "failure";
}

// Removes image blocks from stored messages: images reach the model in their own turn only.
void strip_stored_images(std::vector<Message>& messages) {
  for (auto& message : messages) {
    auto* blocks = std::get_if<std::vector<ContentBlock>>(&message.content);
    if (!blocks) continue;
    const auto images = std::erase_if(*blocks, [](const ContentBlock& block) {
      return std::holds_alternative<ContentBlock::Image>(block.value);
    });
    if (images > 0 && blocks->empty()) {
      blocks->push_back(ContentBlock{ContentBlock::Text{std::string(texts::kImageProcessed), {}}});
    }
  }
}

}  // namespace

void AgentTurn::State::start_turn() {
  loop_log().info("Starting agent loop", {{"agent", manifest().name}});
  agent_id = base::to_string(session().agent_id);
  telemetry_event("turn_start", {{"agent_name", manifest().name},
                                 {"agent_id", agent_id},
                                 {"session_id", base::to_string(session().id)},
                                 {"provider", manifest().model.provider},
                                 {"model", manifest().model.model}});
  learning = learning_switches(manifest(), inputs.env);
  memory_project_id = agent_memory_project_id(manifest(), inputs.env);
  writer = inputs.graph_memory;
  if (writer) {
    std::optional<std::string> trace_id;
    if (inputs.orchestration && !inputs.orchestration->trace_id.empty()) {
      trace_id = inputs.orchestration->trace_id;
    }
    writer->begin_turn(base::to_string(session().id), memory_project_id, trace_id);
  }
  if (!writer) {
    loop_log().warn(
        "VESK graph memory: writer unavailable — episodes, facts, patterns, persona prompt hook, "
        "and evolution will not run for this agent until the DB opens successfully (check path "
        "and permissions)",
        {{"agent_id", agent_id},
         {"error", inputs.graph_memory_error.value_or("")},
         {"path", inputs.home_dir ? agent_graph_memory_db_path(*inputs.home_dir, agent_id).string()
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
    loop_log().info(
        "Memory temporary mode enabled: skipping runtime memory recalls and graph-memory prompt "
        "injection",
        {{"agent", manifest().name}});
  }
}

void AgentTurn::State::recall_and_base_prompt() {
  std::vector<memory::MemoryFragment> recalled;
  const bool read_allowed = memory_read_allowed(inputs.memory_controls);
  if (read_allowed) {
    memory::MemoryFilter filter{.agent_id = session().agent_id};
    std::optional<std::vector<float>> vector;
    if (inputs.embedding) {
      auto embedded = inputs.embedding->embed_one(inputs.user_message);
      if (embedded) {
        loop_log().debug(fmt::format("Using vector recall (dims={})", embedded->size()));
        vector = std::move(*embedded);
      } else {
        loop_log().warn(fmt::format("Embedding recall failed, falling back to text search: {}",
                                    embedded.error().message));
      }
    }
    auto found =
        vector ? inputs.substrate.recall_memories_async(inputs.user_message, 5, filter, vector)
                     .wait(inputs.time_limits.memory_recall, inputs.stop)
               : inputs.substrate.recall_async(inputs.user_message, 5, filter)
                     .wait(inputs.time_limits.memory_recall, inputs.stop);
    if (found) recalled = std::move(*found);
  }
  fire(HookEvent::BeforePromptBuild,
       {{"system_prompt", manifest().model.system_prompt}, {"user_message", inputs.user_message}});
  system_prompt = manifest().model.system_prompt;
  auto expanded = manifest().metadata.find("kernel_expanded_system_prompt_v1");
  if (expanded == manifest().metadata.end() || expanded->second != nlohmann::json(true)) {
    ensure_core_prompt_sections(system_prompt);
  }
  if (!recalled.empty()) {
    std::vector<RecalledMemory> memories;
    for (auto& fragment : recalled) memories.push_back({{}, std::move(fragment.content)});
    system_prompt += "\n\n" + memory_guidance_section(memories);
  }
  if (read_allowed && inputs.graph_memory) {
    const auto freshness = capability_hints_block(inputs.mcp_servers);
    memory_context = inputs.graph_memory->recall(inputs.memory_controls, inputs.user_message,
                                                 learning.failure_learning);
    memory_context.repo_context_freshness = freshness;
    if (!memory_context.empty()) {
      system_prompt += render_memory_sections(memory_context);
      result.prompt_receipt = measure_graph_memory_prompt(
          inputs.memory_controls, memory_context, std::nullopt, manifest().model.model, agent_id);
    }
    const SessionToolUse tool_use{.last_tool_activity_ms = session().last_tool_activity_unix_ms,
                                  .latest_user_text = last_user_message_text(session().messages),
                                  .last_turn_used_tools = last_turn_used_tools(session().messages)};
    const bool mission_enabled = inputs.kernel && inputs.kernel->mission_enabled(agent_id);
    inputs.graph_memory->missions_block(inputs.user_message, tool_use, system_prompt,
                                        mission_enabled,
                                        graph_memory_write_gate(inputs.memory_controls));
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
  const bool conversation_only = classify_turn_for_tool_gate(
      inputs.user_message, last_user_message_text(session().messages), manifest().metadata,
      session().last_tool_activity_unix_ms, last_turn_used_tools(session().messages),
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
  // The turn's writes go to the memory graph only where the write gate lets them.
  if (!memory_write_allowed(inputs.memory_controls)) {
    counters().temp_mode_suppressed_writes_total.fetch_add(1);
    writer = nullptr;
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
    loop_log().info("prompt:compressed",
                    {{"orig_tok", compressed.original_tokens},
                     {"compressed_tok", compressed.compressed_tokens},
                     {"saved_tok", saved},
                     {"savings_pct", static_cast<std::uint64_t>(savings)},
                     {"est_savings_usd",
                      fmt::format("{:.6f}", static_cast<double>(saved) / 1'000'000.0 * 3.0)}});
  }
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
  session().messages.push_back(user);
  working = session().messages;
  if (!inputs.user_blocks && effective_user_message != inputs.user_message) {
    working.back().content = effective_user_message;
  }
  strip_stored_images(session().messages);
  working = repair_message_history(working).messages;
  if (auto canonical = manifest().metadata.find("canonical_context_msg");
      canonical != manifest().metadata.end() && canonical->second.is_string() &&
      !canonical->second.get<std::string>().empty()) {
    working.insert(working.begin(), text_message(Role::user, canonical->second.get<std::string>()));
  }
  const auto limit = inputs.limits.max_history_messages;
  if (working.size() > limit) {
    const auto trimming = working.size() - limit;
    loop_log().warn(
        "Trimming old messages to prevent context overflow",
        {{"agent", manifest().name}, {"total_messages", working.size()}, {"trimming", trimming}});
    working.erase(working.begin(), working.begin() + static_cast<std::ptrdiff_t>(trimming));
    working = repair_message_history(working).messages;
  }
}

void AgentTurn::State::init_loop_state() {
  max_iterations =
      manifest().autonomous ? manifest().autonomous->max_iterations : inputs.limits.max_iterations;
  guard = LoopGuard{.config = loop_guard_config(max_iterations)};
  budget.context_window_tokens = inputs.context_window_tokens.value_or(200'000);
  started = std::chrono::steady_clock::now();
  // The language runtime's prelude is not part of this build: its switch is read and reported.
  const bool engine_switch =
      manifest().vesk_runtime_engine || inputs.env("VESK_RUNTIME_ENGINE").value_or("") == "1";
  const bool engine_disabled =
      base::is_switch_on(inputs.env("VELMIROS_DISABLE_VESK_RUNTIME_ENGINE").value_or(""));
  if (engine_switch && !engine_disabled) {
    loop_log().debug("vesk-runtime-engine requested; continuing with Marlquin loop",
                     {{"agent", manifest().name}});
  }
}

void AgentTurn::State::seed_recovery_patterns() const {
  // The null writer keeps nothing: an agent marked as seeded into it would never get the
  // patterns into the graph that replaces it.
  if (!writer || !inputs.home_dir ||
      dynamic_cast<const NullGraphMemoryWriter*>(writer.get()) != nullptr) {
    return;
  }
  seed_loop_recovery_patterns(
      [this](const LoopRecoverySeed& seed) {
        return writer->record_pattern(
            TurnPatternCandidate{std::string(seed.name),
                                 {seed.tool_sequence.begin(), seed.tool_sequence.end()},
                                 seed.confidence});
      },
      agent_id, loop_recovery_marker_path(agent_folder(*inputs.home_dir, agent_id)), inputs.env);
}

// The chat commands that pin or clear the sticky workflow, on the user's own message only: a
// tool result or a note of the loop never changes the session's tools.
void AgentTurn::State::apply_sticky_slash_command() {
  if (iteration != 0) return;
  const auto user_text = last_user_message_text(session().messages);
  const auto command = user_text ? sticky_command(*user_text) : StickyCommand::None;
  if (command == StickyCommand::On) {
    std::vector<std::string> available;
    for (const auto& tool : inputs.tools) available.push_back(tool.name);
    session().sticky_workflow = workflow_sticky_state_to_json(sticky_state_for_slash_on(available));
    counters().sticky_workflow_enabled_slash_total.fetch_add(1);
    save_or_warn("Failed to save session after a sticky workflow command: {}");
  } else if (command == StickyCommand::Off && session().sticky_workflow) {
    session().sticky_workflow.reset();
    counters().sticky_workflow_cleared_explicit_total.fetch_add(1);
    save_or_warn("Failed to save session after a sticky workflow command: {}");
  }
}

void AgentTurn::State::apply_queued_input() {
  if (inputs.btw_queue) {
    while (auto text = inputs.btw_queue->try_recv()) {
      loop_log().info(fmt::format("Injecting /btw context ({} chars)", text->size()));
      working.push_back(text_message(Role::user, texts::btw_message(*text)));
    }
  }
  if (inputs.redirect_queue) {
    if (auto text = inputs.redirect_queue->try_recv()) {
      loop_log().info(fmt::format("Applying /redirect override ({} chars)", text->size()));
      std::size_t removed = 0;
      for (auto it = working.end(); it != working.begin() && removed < 8;) {
        --it;
        if (it->role == Role::assistant) {
          it = working.erase(it);
          ++removed;
        }
      }
      if (removed > 0) {
        loop_log().info(fmt::format("Pruned {} assistant messages for /redirect", removed));
      }
      working.push_back(text_message(Role::system, texts::redirect_message(*text)));
    }
  }
}

std::vector<types::ToolDefinition> AgentTurn::State::offered_tools() {
  expire_workflow_sticky_state(session().sticky_workflow, base::now_unix_millis());
  apply_sticky_slash_command();
  auto sticky = workflow_sticky_state_from_json(session().sticky_workflow);
  const auto user_text = last_user_text(working);
  const bool suppress = inputs.hardening.suppress_tools(
      ToolGateInput{manifest(), session().messages, system_prompt,
                    session().last_tool_activity_unix_ms, user_text});
  if (suppress && sticky && sticky->clear_on_plain_chat) {
    session().sticky_workflow.reset();
    counters().sticky_workflow_cleared_plain_chat_total.fetch_add(1);
    save_or_warn("Failed to save session after clearing the sticky workflow: {}");
    sticky.reset();
  }
  if (!suppress && sticky && sticky->active()) {
    counters().sticky_workflow_active_turns_total.fetch_add(1);
  }
  std::vector<std::string> available;
  available.reserve(inputs.tools.size());
  for (const auto& tool : inputs.tools) available.push_back(tool.name);
  offered_tool_names =
      effective_tool_names(suppress, available, user_text, std::nullopt, sticky, inputs.env);
  return select_tool_definitions(inputs.tools, offered_tool_names);
}

AgentLoopOutput AgentTurn::State::max_iterations_exit() {
  loop_log().warn("Agent loop hit max iterations — returning graceful fallback response",
                  {{"agent", manifest().name}, {"max_iterations", max_iterations}});
  auto reply = texts::step_limit_reply(max_iterations);
  session().messages.push_back(text_message(Role::assistant, reply));
  save_or_warn("Failed to save session on max iterations: {}");
  fire(HookEvent::AgentLoopEnd,
       {{"reason", "max_iterations_exceeded"}, {"iterations", max_iterations}});
  return finish(std::move(reply), AgentLoopOutcome::MaxIterations, max_iterations);
}

std::optional<AgentLoopOutput> AgentTurn::State::max_tokens_answer(
    const CompletionResponse& response) {
  ++consecutive_max_tokens;
  auto text = response_text(response);
  if (consecutive_max_tokens >= inputs.limits.max_continuations) {
    auto partial = text::trim_white_space(text).empty() ? std::string(texts::kPartialNoText) : text;
    session().messages.push_back(text_message(Role::assistant, partial));
    save_or_warn("Failed to save session on max continuations: {}");
    loop_log().warn("Max continuations reached, returning partial response",
                    {{"iteration", iteration}, {"consecutive_max_tokens", consecutive_max_tokens}});
    fire(HookEvent::AgentLoopEnd, {{"iterations", iteration + 1}, {"reason", "max_continuations"}});
    return finish(std::move(partial), AgentLoopOutcome::MaxContinuations, iteration + 1);
  }
  push_both(text_message(Role::assistant, text));
  push_both(text_message(Role::user, std::string(texts::kPleaseContinue)));
  loop_log().warn("Max tokens hit, continuing", {{"iteration", iteration}});
  return std::nullopt;
}

std::optional<AgentLoopOutput> AgentTurn::State::end_turn_answer(
    const CompletionResponse& response) {
  const auto directives = apply_reply_directives(response_text(response));
  if (is_silent_reply(directives)) {
    if (tools_used_this_turn && no_reply_nudges < 2) {
      ++no_reply_nudges;
      loop_log().warn(
          "NO_REPLY/[[silent]] after tool use — nudging model for a user-visible summary",
          {{"agent", manifest().name}, {"iteration", iteration}, {"attempt", no_reply_nudges}});
      working.push_back(text_message(Role::user, std::string(texts::kSilentNudge)));
      return std::nullopt;
    }
    loop_log().debug("Agent chose NO_REPLY/silent — silent completion",
                     {{"agent", manifest().name}});
    session().messages.push_back(text_message(Role::assistant, std::string(texts::kNoReplyNeeded)));
    if (auto saved = save_session(); !saved) {
      return std::unexpected(AgentLoopError{AgentLoopError::Kind::Memory, saved.error()});
    }
    ReplyDirectives silent = directives;
    silent.silent = true;
    result.silent = true;
    result.directives = silent;
    return finish({}, AgentLoopOutcome::Silent, iteration + 1);
  }

  const std::string& reply = directives.text;
  if (has_substance(response, reply)) {
    consecutive_silent_failures = 0;
  } else {
    const bool silent_failure =
        response.usage.input_tokens == 0 && response.usage.output_tokens == 0;
    if (iteration == 0 || silent_failure) {
      if (silent_failure) ++consecutive_silent_failures;
      if (consecutive_silent_failures >= 3) {
        loop_log().warn("Backend returned empty responses repeatedly — aborting agent loop",
                        {{"agent", manifest().name},
                         {"iteration", iteration},
                         {"consecutive_silent_failures", consecutive_silent_failures}});
        const std::string bailout(texts::kEmptyBailout);
        session().messages.push_back(text_message(Role::assistant, bailout));
        save_or_warn("Failed to save session after silent-failure bailout: {}");
        return finish(bailout, AgentLoopOutcome::ProviderFailure, iteration + 1);
      }
      loop_log().warn("Empty response, retrying once",
                      {{"agent", manifest().name},
                       {"iteration", iteration},
                       {"input_tokens", response.usage.input_tokens},
                       {"output_tokens", response.usage.output_tokens},
                       {"silent_failure", silent_failure},
                       {"consecutive_silent_failures", consecutive_silent_failures}});
      if (silent_failure) working = repair_message_history(working).messages;
      working.push_back(text_message(Role::assistant, std::string(texts::kNoResponse)));
      working.push_back(text_message(Role::user, std::string(texts::kPleaseProvide)));
      return std::nullopt;
    }
  }
  std::string final_text = reply;
  if (text::trim_white_space(final_text).empty()) {
    loop_log().warn("Empty response from LLM — guard activated",
                    {{"agent", manifest().name},
                     {"iteration", iteration},
                     {"input_tokens", result.total_usage.input_tokens},
                     {"output_tokens", result.total_usage.output_tokens},
                     {"messages_count", working.size()}});
    final_text = tools_used_this_turn ? texts::kToolsWithoutSummary : texts::kEmptyResponse;
  }
  result.outcome = AgentLoopOutcome::Completed;

  if (inputs.hardening.claimed_action) {
    if (auto correction = inputs.hardening.claimed_action(
            ClaimedActionCheck{effective_user_message, final_text, executed_tool_names,
                               tools_used_this_turn, iteration})) {
      loop_log().warn(correction->warning, {{"agent", manifest().name}});
      working.push_back(text_message(Role::assistant, final_text));
      working.push_back(text_message(Role::user, correction->instruction));
      if (correction->clears_executed_tools) executed_tool_names.clear();
      return std::nullopt;
    }
  }
  return accept_final(std::move(final_text), response);
}

std::optional<AgentLoopOutput> AgentTurn::State::accept_final(std::string final_text,
                                                              const CompletionResponse& response) {
  final_vitals = response.vitals;
  std::vector<std::string> tools_used(executed_tool_names.begin(), executed_tool_names.end());
  executed_tool_names.clear();
  final_text = apply_output_compression(std::move(final_text), inputs.env);
  session().messages.push_back(text_message(Role::assistant, final_text));
  prune_heartbeat_no_reply_turns(session().messages, 10);

  if (!memory_write_allowed(inputs.memory_controls)) {
    counters().temp_mode_suppressed_writes_total.fetch_add(1);
  } else if (writer) {
    result.response = final_text;
    learn_from_turn(tools_used);
  }

  if (auto saved = save_session(); !saved) {
    return std::unexpected(AgentLoopError{AgentLoopError::Kind::Memory, saved.error()});
  }
  if (memory_write_allowed(inputs.memory_controls)) {
    auto text = texts::memory_text(inputs.user_message, final_text);
    std::optional<std::vector<float>> vector;
    if (inputs.embedding) {
      auto embedded = inputs.embedding->embed_one(text);
      if (embedded) {
        vector = std::move(*embedded);
      } else {
        loop_log().warn(fmt::format("Embedding for remember failed: {}", embedded.error().message));
      }
    }
    auto remembered =
        inputs.substrate
            .remember_memory_async(session().agent_id, text, memory::MemorySource::Conversation,
                                   "episodic", {}, std::move(vector))
            .wait(inputs.time_limits.session_save);
    if (!remembered) {
      loop_log().warn("Failed to store the remembered text: " + remembered.error().text(),
                      {{"agent", manifest().name}});
    }
  } else {
    counters().temp_mode_suppressed_writes_total.fetch_add(1);
  }
  phase(LoopPhase::Kind::Done);
  loop_log().info("Agent loop completed",
                  {{"agent", manifest().name},
                   {"iterations", iteration + 1},
                   {"tokens", result.total_usage.input_tokens + result.total_usage.output_tokens}});
  fire(HookEvent::AgentLoopEnd,
       {{"iterations", iteration + 1}, {"response_length", final_text.size()}});
  return finish(std::move(final_text), result.outcome, iteration + 1);
}

void AgentTurn::State::learn_from_turn(const std::vector<std::string>& tools_used) {
  EpisodeRecord episode{.agent_id = agent_id,
                        .session_id = base::to_string(session().id),
                        .user_message = inputs.user_message,
                        .response = result.response,
                        .tools_used = tools_used,
                        .project_id = memory_project_id};
  auto vitals =
      final_vitals ? final_vitals : classify_turn_text_signals(result.response, tools_used.size());
  if (vitals) {
    static constexpr std::array<std::string_view, 3> gates{"pass", "warn", "fail"};
    episode.vitals_gate = std::string(gates[static_cast<std::size_t>(vitals->gate)]);
    episode.vitals_phase = vitals->phase;
    episode.vitals_trust = vitals->trust;
  }
  if (inputs.orchestration && !inputs.orchestration->trace_id.empty()) {
    episode.trace_id = inputs.orchestration->trace_id;
    episode.tags.push_back("trace_id:" + inputs.orchestration->trace_id);
  }
  // Facts carry the trace tag and their own topics, not the turn's tool tags.
  const auto trace_tags = episode.tags;
  for (auto& tag : tool_sequence_tags(tools_used, inputs.env)) {
    if (std::find(episode.tags.begin(), episode.tags.end(), tag) == episode.tags.end()) {
      episode.tags.push_back(std::move(tag));
    }
  }
  std::optional<nlohmann::json> adaptive_eco;
  if (auto entry = manifest().metadata.find("adaptive_eco"); entry != manifest().metadata.end()) {
    adaptive_eco = entry->second;
  }
  episode.trace_event =
      build_turn_trace_event(agent_id, inputs.orchestration, user_compression, adaptive_eco);
  auto episode_id = writer->record_episode(episode);
  if (!episode_id) {
    loop_log().warn("VESK graph memory: episode write failed; skipping turn facts/patterns",
                    {{"agent_id", agent_id}});
    return;
  }
  auto [facts, pattern] = writer->extract_turn_facts(episode);
  for (const auto& fact : facts) {
    auto tags = trace_tags;
    auto topics = text_topic_tags(fact.text, inputs.env);
    tags.insert(tags.end(), std::make_move_iterator(topics.begin()),
                std::make_move_iterator(topics.end()));
    writer->record_fact(fact, tags, *episode_id);
  }
  // False only for a pattern the writer already holds or does not keep; nothing to do then.
  if (pattern && episode.vitals_gate != "fail") (void)writer->record_pattern(*pattern);
  writer->finalize_goal_turn(inputs.user_message, turn_tool_calls);
  if (learning.trajectories) {
    TrajectoryRecord trajectory{
        .session_id = episode.session_id,
        .episode_id = *episode_id,
        .steps = std::move(this->trajectory),
        .outcome = trajectory_outcome(result.outcome),
        .frame_vars = trajectory_frame_vars(episode.vitals_trust, result.compression_semantic_score,
                                            memory_context.selected_procedure_ids)};
    for (const auto& step : trajectory.steps) trajectory.duration_ms += step.duration_ms;
    writer->record_trajectory(trajectory);
  }
  writer->start_post_turn_pass(inputs.streaming, episode.tools_used);
}

AgentTurn::AgentTurn(AgentLoopInputs& inputs) : state_(std::make_unique<State>(inputs)) {
  inputs.hardening = with_default_hardening(std::move(inputs.hardening), inputs.env);
}

AgentTurn::~AgentTurn() = default;

void AgentTurn::begin() {
  auto& s = *state_;
  s.start_turn();
  s.recall_and_base_prompt();
  s.decide_planner();
  s.seed_recovery_patterns();
  s.compress_user_message();
  const auto& stats = s.result;
  if (s.inputs.on_compression_stats &&
      (stats.compression_savings_pct > 0 || stats.adaptive_eco_effective_mode ||
       stats.eco_counterfactual || stats.prompt_receipt)) {
    s.inputs.on_compression_stats(stats);
  }
  s.build_working_history();
  // The user's message is stored before the first model call, so that a crash during the call
  // keeps it; the later saves of the turn append only what follows it.
  s.save_or_warn("Failed to save the user's message at the start of the turn: {}");
  s.init_loop_state();
  // No grant reaches into the next turn.
  if (s.inputs.tool_grants) s.inputs.tool_grants->clear();
  if (s.inputs.orchestration && !s.inputs.shared_orchestration) {
    s.inputs.shared_orchestration =
        std::make_shared<SharedOrchestrationContext>(*s.inputs.orchestration);
  }
}

std::variant<CompletionRequest, AgentLoopOutput> AgentTurn::next_request() {
  auto& s = *state_;
  if (s.inputs.stop.stop_requested()) return s.stopped();
  if (s.next_iteration >= s.max_iterations) return s.max_iterations_exit();
  s.iteration = s.next_iteration++;
  s.telemetry_event("loop_iteration",
                    {{"iteration", s.iteration}, {"max_iterations", s.max_iterations}});
  loop_log().debug("Agent loop iteration", {{"iteration", s.iteration}});

  s.apply_queued_input();
  std::vector<types::ToolDefinition> all_tools = s.inputs.tools;
  const auto recovery = recover_context_overflow(
      s.working, s.system_prompt, all_tools, s.budget.context_window_tokens,
      s.inputs.limits.context_overflow_soft_bps, s.inputs.limits.context_overflow_hard_bps);
  if (recovery.stage == OverflowRecovery::Stage::Exhausted) {
    loop_log().warn("Context overflow unrecoverable — suggest /reset or /compact",
                    {{"agent", s.manifest().name}});
    if (s.inputs.on_notice) {
      s.inputs.on_notice("context_warning",
                         "Context overflow unrecoverable. Use /reset or /compact.");
    }
  } else if (recovery.stage != OverflowRecovery::Stage::NotNeeded && s.inputs.on_notice) {
    s.inputs.on_notice("context_warning",
                       "Older messages trimmed to stay within context limits. Use /compact for "
                       "smarter summarization.");
  }
  if (recovery.stage != OverflowRecovery::Stage::NotNeeded) {
    s.working = repair_message_history(s.working).messages;
  }
  compact_tool_results_to_headroom(s.working, s.budget);

  CompletionRequest request;
  request.model = strip_provider_prefix(s.manifest().model.model, s.manifest().model.provider);
  request.tools = s.offered_tools();
  // Whatever trimming did, what is sent pairs every tool result with its call.
  request.messages = repair_message_history(s.working).messages;
  request.max_tokens = s.manifest().model.max_tokens;
  request.temperature = s.manifest().model.temperature;
  request.system = s.system_prompt;
  s.phase(LoopPhase::Kind::Thinking);
  if (s.inputs.kernel) s.inputs.kernel->touch_agent(std::string(s.agent_id));
  return request;
}

std::expected<CompletionResponse, AgentLoopOutput> AgentTurn::call_model(
    const CompletionRequest& request, const ModelAttempt& attempt) {
  auto& s = *state_;
  TurnLlmCall call{.driver = s.inputs.driver,
                   .provider = s.manifest().model.provider,
                   .fallback_models = s.manifest().fallback_models,
                   .kernel = s.inputs.kernel,
                   .free_tier_fallback = s.inputs.hardening.free_tier_fallback,
                   .attempt = attempt,
                   .env = s.inputs.env,
                   .streaming = s.inputs.streaming,
                   .stop = s.inputs.stop,
                   .attempt_limit = s.inputs.time_limits.llm_call,
                   .max_retry_wait = s.inputs.time_limits.max_retry_wait};
  auto outcome = call_llm_with_retry(call, request);
  if (!outcome) {
    if (outcome.error().stopped) return std::unexpected(s.stopped());
    // The user's message (and every finished round) stays in the stored session.
    s.save_or_warn("Failed to save session after a failed LLM call: {}");
    return std::unexpected(AgentLoopOutput(std::unexpected(
        AgentLoopError{AgentLoopError::Kind::LlmDriver, std::move(outcome.error().message)})));
  }
  if (outcome->fallback_note) {
    s.result.llm_fallback_note = outcome->fallback_note;
    s.result.fallback_provider = outcome->fallback_provider;
    s.result.fallback_model = outcome->fallback_model;
  }
  const auto& usage = outcome->response.usage;
  s.result.total_usage.input_tokens += usage.input_tokens;
  s.result.total_usage.output_tokens += usage.output_tokens;
  if (outcome->response.provider_charged_usd) {
    s.result.cost_usd = s.result.cost_usd.value_or(0.0) + *outcome->response.provider_charged_usd;
    s.result.total_usage.cost_usd = s.result.cost_usd;
  }
  return std::move(outcome->response);
}

std::optional<AgentLoopOutput> AgentTurn::take_answer(CompletionResponse response) {
  auto& s = *state_;
  if (response.stop_reason != StopReason::ToolUse &&
      response.stop_reason != StopReason::MaxTokens && response.tool_calls.empty() &&
      s.inputs.hardening.recover_text_tool_calls) {
    auto offered = s.inputs.tools;
    std::erase_if(offered, [&s](const types::ToolDefinition& tool) {
      return std::find(s.offered_tool_names.begin(), s.offered_tool_names.end(), tool.name) ==
             s.offered_tool_names.end();
    });
    auto recovered = s.inputs.hardening.recover_text_tool_calls(response_text(response), offered);
    if (!recovered.empty()) {
      loop_log().info("Recovered text-based tool calls → promoting to ToolUse",
                      {{"count", recovered.size()}});
      response.content.clear();
      for (const auto& call : recovered) {
        response.content.push_back(
            ContentBlock{ContentBlock::ToolUse{call.id, call.name, call.input, {}}});
      }
      response.tool_calls = std::move(recovered);
      response.stop_reason = StopReason::ToolUse;
    }
  }
  {
    const auto text = response_text(response);
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& call : response.tool_calls)
      calls.push_back({{"id", call.id}, {"name", call.name}});
    static constexpr std::array kStops = {"end_turn", "tool_use", "max_tokens", "stop_sequence"};
    s.telemetry_event(
        "llm_completion",
        {{"iteration", s.iteration},
         {"api_mode", strip_provider_prefix(s.manifest().model.model, s.manifest().model.provider)},
         {"stop_reason", kStops.at(static_cast<std::size_t>(response.stop_reason))},
         {"usage",
          {{"input_tokens", response.usage.input_tokens},
           {"output_tokens", response.usage.output_tokens}}},
         {"text_preview", std::string(text::utf8_prefix(text, 8000))},
         {"text_truncated", text::utf8_length(text) > 8000},
         {"tool_calls_meta", std::move(calls)}});
  }
  // A call the model asked for is never dropped: an answer with tool calls is a tool-use
  // answer whatever stop reason the provider gave it, except a cut-off one.
  if (response.stop_reason == StopReason::MaxTokens) return s.max_tokens_answer(response);
  if (!response.tool_calls.empty()) return s.tool_phase(response);
  return s.end_turn_answer(response);
}

}  // namespace velmiros::runtime
