// The answers of one agent turn that end it or ask the model again: the step limit, an answer
// cut at its token limit, the end of the turn (a silent reply, an empty answer, a claimed
// action) and the accepted final reply with what the turn leaves in memory.
#include "agent_turn_state.hpp"

#include "velmiros/runtime/tool_runner/capability_gate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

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
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/graph_memory/prompt_accounting.hpp"
#include "velmiros/runtime/hardening/host_tool_gate.hpp"
#include "velmiros/runtime/hardening/loop_guard.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/hardening/native_infer_settings.hpp"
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
#include "velmiros/runtime/prompt/orchestration_section.hpp"
#include "velmiros/runtime/prompt/prompt_builder.hpp"
#include "velmiros/runtime/small_talk/conversation_turn.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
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

// The answer has something in it: text (white space counts), thinking, an image, a tool use.
bool has_substance(const CompletionResponse& response, std::string_view reply_text) {
  // reply_text has had its directives removed, but the blocks below are the raw answer. An answer
  // made up of just a reply directive therefore has substance, and goes on to the fallback text
  // instead of a retry.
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

// The whole trimmed text has to be the marker; a reply that merely mentions NO_REPLY is an
// ordinary one. NO_REPLY is matched exactly, "[silent]" in any letter case.
bool is_silent_reply(const ReplyDirectives& directives) {
  const auto trimmed = text::trim_white_space(directives.text);
  return trimmed == "NO_REPLY" || text::iequals_ascii(trimmed, "[silent]") || directives.silent;
}

// Folds the loop's outcomes into the four words a trajectory records. A turn stopped by a limit
// counts as partial success, one stopped for safety or by the provider as aborted.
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
  // Catches a value outside the listed cases. As the switch has no default label, a compiler can
  // still warn when a new outcome is not handled.
  return "failure";
}

// The change of the agent's vitals trust since its last turn that had one (none for the first),
// remembered for the process.
std::optional<float> trust_change(const std::string& agent_id, std::optional<float> trust) {
  // A turn without trust leaves the remembered value alone. Turns with 0.8, none and 0.5 give
  // none, none and about -0.3.
  if (!trust) return std::nullopt;
  static std::mutex mutex;
  static std::unordered_map<std::string, float> last;
  std::lock_guard lock(mutex);
  // Finds or inserts in one lookup. A freshly inserted entry already holds this turn's trust, so
  // there is nothing to compare it with. The map is shared by all agents' turns, hence the lock.
  auto [entry, first] = last.try_emplace(agent_id, *trust);
  if (first) return std::nullopt;
  const float change = *trust - entry->second;
  entry->second = *trust;
  return change;
}

}  // namespace

// Ends a turn that has used up its steps. The answer is written here and not by the model, so it
// has to be added to the session and streamed explicitly. A failed save is only warned of, and the
// caller still gets the reply.
AgentLoopOutput AgentTurn::State::max_iterations_exit() {
  loop_log().warn(by_mode("Agent loop hit max iterations — returning graceful fallback response",
                          "Streaming agent loop hit max iterations — returning graceful fallback "
                          "response"),
                  {{"agent", manifest().name}, {"max_iterations", max_iterations}});
  // A pending failure takes the place of the plain step-limit text, and the outcome below is
  // chosen by the same test so that the two agree.
  auto reply = vesk_failure ? vesk_failure_summary(*vesk_failure, vesk_provenance)
                            : texts::step_limit_reply(max_iterations);
  const auto outcome =
      vesk_failure ? AgentLoopOutcome::VeskAuthoringUnresolved : AgentLoopOutcome::MaxIterations;
  session().messages.push_back(text_message(Role::assistant, reply));
  stream_own_reply(reply);
  save_or_warn("Failed to save session on max iterations: {}");
  fire(HookEvent::AgentLoopEnd, [&] {
    return nlohmann::json{{"reason", "max_iterations_exceeded"}, {"iterations", max_iterations}};
  });
  return finish(std::move(reply), outcome, max_iterations);
}

// Returns nullopt to have the model continue, or the output that ends the turn. With
// max_continuations at 3, the first two cut answers in a row are continued and the third ends the
// turn with what there is.
std::optional<AgentLoopOutput> AgentTurn::State::max_tokens_answer(
    const CompletionResponse& response) {
  ++consecutive_max_tokens;
  auto text = completion_text(response);
  if (consecutive_max_tokens >= inputs.limits.max_continuations) {
    // A pending VESK failure is reported, not the cut-off claim; the record stays.
    auto partial = vesk_failure ? vesk_failure_summary(*vesk_failure, vesk_provenance)
                   : text::trim_white_space(text).empty() ? std::string(texts::kPartialNoText)
                                                          : text;
    // Uses the same test as the text above, so a failure summary is not reported as a mere
    // continuation limit.
    const auto outcome = vesk_failure ? AgentLoopOutcome::VeskAuthoringUnresolved
                                      : AgentLoopOutcome::MaxContinuations;
    session().messages.push_back(text_message(Role::assistant, partial));
    save_or_warn("Failed to save session on max continuations: {}");
    loop_log().warn(by_mode("Max continuations reached, returning partial response",
                            "Max continuations reached (streaming), returning partial response"),
                    {{"iteration", iteration}, {"consecutive_max_tokens", consecutive_max_tokens}});
    fire(HookEvent::AgentLoopEnd, [&] {
      return nlohmann::json{{"iterations", iteration + 1}, {"reason", "max_continuations"}};
    });
    return finish_step(std::move(partial), outcome, iteration + 1);
  }
  // The cut text goes in ahead of the request to continue, so that the model can see where it
  // stopped.
  push_both(text_message(Role::assistant, text));
  push_both(text_message(Role::user, std::string(texts::kPleaseContinue)));
  loop_log().warn(by_mode("Max tokens hit, continuing", "Max tokens hit (streaming), continuing"),
                  {{"iteration", iteration}});
  return std::nullopt;
}

// Handles an answer the model itself regards as finished. The checks run in order: silent reply,
// empty answer, pending VESK failure, claimed action; what passes them goes to accept_final.
// Returning nullopt sends the loop back to the model, and by then the messages it should see next
// must be in place.
std::optional<AgentLoopOutput> AgentTurn::State::end_turn_answer(
    const CompletionResponse& response) {
  const auto directives = apply_reply_directives(completion_text(response));
  if (is_silent_reply(directives)) {
    // A silent reply would hide the pending failure, so this comes before the nudges and the
    // silent ending.
    if (vesk_failure) {
      vesk_silent_repair();
      return std::nullopt;
    }
    // After tool use the user should hear something, so the first two silent replies are answered
    // with a nudge and a third is accepted. A silent reply without tool use is accepted at once.
    if (tools_used_this_turn && no_reply_nudges < 2) {
      ++no_reply_nudges;
      loop_log().warn(
          by_mode("NO_REPLY/[[silent]] after tool use — nudging model for a user-visible summary",
                  "NO_REPLY/[[silent]] after tool use (streaming) — nudging model for a "
                  "user-visible summary"),
          {{"agent", manifest().name}, {"iteration", iteration}, {"attempt", no_reply_nudges}});
      // Goes into the working messages alone; the code here does not add the nudge to the
      // session's history.
      working.push_back(text_message(Role::user, std::string(texts::kSilentNudge)));
      return std::nullopt;
    }
    loop_log().debug(by_mode("Agent chose NO_REPLY/silent — silent completion",
                             "Agent chose NO_REPLY/silent (streaming) — silent completion"),
                     {{"agent", manifest().name}});
    // The session gets a fixed text in place of the silent marker, so that the turn still has an
    // assistant message after the user's.
    session().messages.push_back(text_message(Role::assistant, std::string(texts::kNoReplyNeeded)));
    // A failed save is an error on this path, unlike the limit exits, which only warn.
    if (auto saved = save_session(); !saved) {
      return std::unexpected(AgentLoopError{AgentLoopError::Kind::Memory, saved.error()});
    }
    ReplyDirectives silent = directives;
    // NO_REPLY and "[silent]" are found in the text and do not set the directive's flag, so it is
    // set here for callers that look at the directives.
    silent.silent = true;
    result.silent = true;
    result.directives = silent;
    return finish_step({}, AgentLoopOutcome::Silent, iteration + 1);
  }

  const std::string& reply = directives.text;
  // An answer with substance breaks the run of silent failures. An empty one that used tokens
  // neither adds to the count nor resets it.
  if (has_substance(response, reply)) {
    consecutive_silent_failures = 0;
  } else {
    // No tokens in either direction is taken as the backend having failed, as opposed to a model
    // that ran and had nothing to say.
    const bool silent_failure =
        response.usage.input_tokens == 0 && response.usage.output_tokens == 0;
    // A zero-token answer is retried at any iteration. One that used tokens is retried only at
    // iteration 0; later it falls through to the fallback text.
    if (iteration == 0 || silent_failure) {
      if (silent_failure) ++consecutive_silent_failures;
      // The first two zero-token answers are retried, and the third without a substantial one in
      // between ends the turn as a provider failure. This bound is needed because the retry above
      // does not depend on the iteration.
      if (consecutive_silent_failures >= 3) {
        loop_log().warn(by_mode("Backend returned empty responses repeatedly — aborting agent loop",
                                "Backend returned empty responses repeatedly (streaming) — "
                                "aborting agent loop"),
                        {{"agent", manifest().name},
                         {"iteration", iteration},
                         {"consecutive_silent_failures", consecutive_silent_failures}});
        const std::string bailout(texts::kEmptyBailout);
        session().messages.push_back(text_message(Role::assistant, bailout));
        save_or_warn(
            by_mode("Failed to save session after silent-failure bailout: {}",
                    "Failed to save session after silent-failure bailout (streaming): {}"));
        return finish_step(bailout, AgentLoopOutcome::ProviderFailure, iteration + 1);
      }
      loop_log().warn(
          by_mode("Empty response, retrying once", "Empty response (streaming), retrying once"),
          {{"agent", manifest().name},
           {"iteration", iteration},
           {"input_tokens", response.usage.input_tokens},
           {"output_tokens", response.usage.output_tokens},
           {"silent_failure", silent_failure},
           {"consecutive_silent_failures", consecutive_silent_failures}});
      // After a silent failure the messages themselves may be at fault, so the list is rebuilt
      // before the retry. working_paired is reset with it, as the list it went with has been
      // replaced.
      if (silent_failure) {
        working = repaired_working();
        working_paired = {};
      }
      // The placeholder assistant message keeps the roles alternating before the new user request.
      // Both go into the working list alone, not into the session here.
      working.push_back(text_message(Role::assistant, std::string(texts::kNoResponse)));
      working.push_back(text_message(Role::user, std::string(texts::kPleaseProvide)));
      return std::nullopt;
    }
  }
  std::string final_text = reply;
  // Reached by answers with substance but no visible text, such as thinking alone, and by empty
  // answers past their retry. The user gets a fixed text, chosen by whether tools ran.
  if (text::trim_white_space(final_text).empty()) {
    loop_log().warn(by_mode("Empty response from LLM — guard activated",
                            "Empty response from LLM (streaming) — guard activated"),
                    {{"agent", manifest().name},
                     {"iteration", iteration},
                     {"input_tokens", result.total_usage.input_tokens},
                     {"output_tokens", result.total_usage.output_tokens},
                     {"messages_count", working.size()}});
    final_text = tools_used_this_turn ? texts::kToolsWithoutSummary : texts::kEmptyResponse;
  }
  // Set before the repair step, so that a value stored there later is not overwritten.
  // accept_final reads this field for the trajectory and for the returned outcome.
  result.outcome = AgentLoopOutcome::Completed;
  // A true result means that the model is to be asked again, so the turn must not be accepted yet.
  if (vesk_failure && vesk_finish_repair(final_text)) return std::nullopt;

  // The check is optional. It compares the final text with the tools that really ran; when it
  // returns a correction, the answer is not accepted.
  if (inputs.hardening.claimed_action) {
    if (auto correction = inputs.hardening.claimed_action(
            ClaimedActionCheck{effective_user_message, final_text, executed_tool_names,
                               tools_used_this_turn, iteration})) {
      // A streaming turn uses its own warning if there is one, and otherwise the common one.
      const std::string& warning = inputs.streaming && !correction->streaming_warning.empty()
                                       ? correction->streaming_warning
                                       : correction->warning;
      loop_log().warn(warning, {{"agent", manifest().name}});
      // The rejected answer and the instruction go into the working messages only. The session
      // does not get the false claim, while the model sees what it is being corrected on.
      working.push_back(text_message(Role::assistant, final_text));
      working.push_back(text_message(Role::user, correction->instruction));
      // Clearing the names means that the next check, and the episode's list of tools, count only
      // what runs after the correction.
      if (correction->clears_executed_tools) executed_tool_names.clear();
      return std::nullopt;
    }
  }
  return accept_final(std::move(final_text), response);
}

// Commits the answer in a fixed order: session message, graph writes, session save, remembered
// text, then the closing events. With memory writes switched off the answer is still saved and
// returned, and the suppression counter grows by three, once at each gate.
std::optional<AgentLoopOutput> AgentTurn::State::accept_final(std::string final_text,
                                                              const CompletionResponse& response) {
  // Kept for graph_turn_writes, which judges the text itself when the driver sent no vitals.
  final_vitals = response.vitals;
  // Copied out before the set is cleared, because the episode and the reuse tags still need the
  // names.
  std::vector<std::string> tools_used(executed_tool_names.begin(), executed_tool_names.end());
  executed_tool_names.clear();
  // Done before any use of the text, so that the session, the graph, the remembered text and the
  // returned reply all hold the same version.
  final_text = apply_output_compression(std::move(final_text), inputs.env);
  session().messages.push_back(text_message(Role::assistant, final_text));
  // Pruning runs after the new answer is appended, so it sees the history as it is about to be
  // saved.
  note_session_changed(prune_heartbeat_no_reply_turns(session().messages, 10));

  // The counter stands for writes held back by the gate. An open gate without a writer writes no
  // graph data and counts nothing.
  if (!memory_write_allowed(inputs.memory_controls)) {
    counters().temp_mode_suppressed_writes_total.fetch_add(1);
  } else if (writer) {
    // Has to be set before graph_turn_writes, which reads it for the episode's response and for
    // judging the vitals.
    result.response = final_text;
    auto turn = graph_turn_writes(tools_used);
    // Only an answered turn tells how its reused procedures fared (a turn ended by a limit, a
    // guard or a silent reply reports nothing), and only once its episode is written.
    turn.after_episode = procedure_reuse_report(result.outcome);
    // A caller that saves the answer journals the graph writes with it and has them done after
    // the reply; otherwise they are done now, before the answer is saved.
    if (inputs.caller_saves_answer && DeferredGraphTurn::defers(writer)) {
      result.graph_turn = DeferredGraphTurn::defer(writer, std::move(turn), inputs.env);
    } else {
      bool episode_written = false;
      writer->write_together(
          [&] { episode_written = write_graph_turn(*writer, turn, inputs.env); });
      // The callback has filled in the flag by the time write_together returns, so the report runs
      // after the grouped writes and is skipped if the episode was not written.
      if (episode_written && turn.after_episode) turn.after_episode();
    }
  }
  // The session goal is settled with the graph writes above; a closed gate is asked again for
  // it, and the refusal counted, as for every other write of the turn.
  if (!memory_write_allowed(inputs.memory_controls)) {
    counters().temp_mode_suppressed_writes_total.fetch_add(1);
  }

  // A caller that saves the answer itself skips this. Otherwise a failed save returns here, before
  // the text is remembered and before the end of the turn is announced.
  if (!inputs.caller_saves_answer) {
    if (auto saved = save_session(); !saved) {
      return std::unexpected(AgentLoopError{AgentLoopError::Kind::Memory, saved.error()});
    }
  }
  if (memory_write_allowed(inputs.memory_controls)) {
    auto text = texts::memory_text(inputs.user_message, final_text);
    std::optional<std::vector<float>> vector;
    // The vector is an extra: if embedding fails, a warning is logged and the text is remembered
    // without one.
    if (inputs.embedding) {
      auto embedded = inputs.embedding->embed_one(text);
      if (embedded) {
        vector = std::move(*embedded);
      } else {
        loop_log().warn(fmt::format(fmt::runtime(by_mode("Embedding for remember failed: {}",
                                                         "Embedding for remember failed "
                                                         "(streaming): {}")),
                                    embedded.error().text()));
      }
    }
    // The caller receives the text and its vector to store along with the answer, so nothing is
    // written here and the memory is not stored twice.
    if (inputs.caller_saves_answer) {
      result.remember = AgentLoopResult::Remembered{std::move(text), std::move(vector)};
    } else {
      // Best effort, as the caller's store of it.
      (void)inputs.substrate
          .remember_memory_async(session().agent_id, text, memory::MemorySource::Conversation,
                                 "episodic", {}, std::move(vector))
          .wait(inputs.time_limits.session_save);
    }
  } else {
    counters().temp_mode_suppressed_writes_total.fetch_add(1);
  }
  reply_phase(ReplyPhase::Kind::Writing);
  phase(LoopPhase::Kind::Done);
  loop_log().info(by_mode("Agent loop completed", "Streaming agent loop completed"),
                  {{"agent", manifest().name},
                   {"iterations", iteration + 1},
                   {"tokens", result.total_usage.input_tokens + result.total_usage.output_tokens}});
  // The hook reads the length of final_text, so it has to come before finish_step, which moves the
  // text away. The length is in bytes, after output compression.
  fire(HookEvent::AgentLoopEnd, [&] {
    return nlohmann::json{{"iterations", iteration + 1}, {"response_length", final_text.size()}};
  });
  return finish_step(std::move(final_text), result.outcome, iteration + 1);
}

// Gathers what the graph should record without writing it. The response, the outcome and the final
// vitals must be set beforehand. It can move the collected trajectory steps out of the turn and
// updates the agent's remembered trust, so it is meant to be called once per accepted answer.
GraphTurnWrites AgentTurn::State::graph_turn_writes(const std::vector<std::string>& tools_used) {
  GraphTurnWrites turn;
  turn.episode = EpisodeRecord{.agent_id = agent_id,
                               .session_id = base::to_string(session().id),
                               .user_message = inputs.user_message,
                               .response = result.response,
                               .tools_used = tools_used,
                               .project_id = memory_project_id};
  auto& episode = turn.episode;
  // Vitals from the driver come first; the estimate from the text and the number of tools is only
  // the fallback, and it may give none either.
  auto vitals =
      final_vitals ? final_vitals : classify_turn_text_signals(result.response, tools_used.size());
  if (vitals) {
    // Indexed by the gate's enum value, so the order here must match that enum, and a new gate
    // needs its entry here.
    static constexpr std::array<std::string_view, 3> gates{"pass", "warn", "fail"};
    episode.vitals_gate = std::string(gates[static_cast<std::size_t>(vitals->gate)]);
    episode.vitals_phase = vitals->phase;
    episode.vitals_trust = vitals->trust;
  }
  if (auto trace_id = orchestration_trace_id(inputs.orchestration)) {
    // The tag is built before the id is moved into the episode on the next line; the other way
    // round it would be built from a moved-from string.
    turn.fact_tags.push_back("trace_id:" + *trace_id);
    episode.trace_id = std::move(trace_id);
  }
  // Facts carry the trace tag and their own topics, not the turn's tool tags. The streaming
  // turn's episode carries its tool tags alone (its trace id is in its trace event), and its
  // facts are read from the message its model was sent.
  if (!inputs.streaming) episode.tags = turn.fact_tags;
  if (inputs.streaming && effective_user_message != inputs.user_message) {
    turn.facts_user_message = effective_user_message;
  }
  // A tag the episode already carries is not added again. New ones go at the end, so the order of
  // the sequence tags is kept.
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
  // Copied, not moved, so the turn's own list of tool calls stays whole.
  turn.tool_calls = turn_tool_calls;
  turn.auto_submit_patterns = learning.auto_submit_patterns;
  // The trust change is kept whether or not trajectories are written.
  const auto fitness_delta = trust_change(agent_id, episode.vitals_trust);
  if (learning.trajectories) {
    // The member needs this-> because the local variable of the same name is already in scope
    // inside its own initialiser. The steps are moved, which leaves the turn without them
    // afterwards.
    TrajectoryRecord trajectory{
        .session_id = episode.session_id,
        .steps = std::move(this->trajectory),
        .outcome = trajectory_outcome(result.outcome),
        .frame_vars = trajectory_frame_vars(episode.vitals_trust, result.compression_semantic_score,
                                            memory_context.selected_procedure_ids),
        .project_id = inputs.env("VESK_MEMORY_PROJECT_ID"),
        .vesk_source_hash = vesk_source_hash(manifest(), inputs.env),
        .fitness_delta = fitness_delta};
    // Sums over the record's own steps, as the turn's list has just been moved from.
    for (const auto& step : trajectory.steps) trajectory.duration_ms += step.duration_ms;
    turn.trajectory = std::move(trajectory);
  }
  turn.streaming = inputs.streaming;
  return turn;
}

}  // namespace velmiros::runtime
