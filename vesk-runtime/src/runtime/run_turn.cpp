// One turn of the runtime, step by step: depth guard, graph check, persona text, memory context,
// patch dispatch, step limit, episode with its EMIT_TO links and routing, trajectory, the
// graph-extractor pass on its cadence, export, runtime state, vitals and the outcome.
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "vesk/memory/agent_graph_query.hpp"
#include "vesk/memory/memory_node.hpp"
#include "vesk/runtime/persona/agent_graph_index.hpp"
#include "vesk/runtime/persona/memory_ranking.hpp"
#include "vesk/runtime/runtime/patch_dispatch.hpp"
#include "vesk/runtime/runtime/turn_writes.hpp"
#include "vesk/runtime/runtime/vesk_runtime.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;
using velmiros::base::Logger;

// Carries one user message through the runtime: it checks the agent's graph, gathers persona text
// and memory, dispatches patches, then records the episode and the runtime's new state. A Turn
// object holds what the phases share, and their order matters because later ones use the context,
// tool names and episode id left by earlier ones. Failures up to the memory context end the turn
// with an error; later store failures become warnings and the turn goes on. Store access goes
// through the runtime's locked cell, and hooks report progress along the way.
constexpr std::size_t kRecentEpisodes = 5;
constexpr std::size_t kRelevantFacts = 10;
constexpr std::string_view kEmitTo = "EMIT_TO";
constexpr std::string_view kTurnTool = "turn";
constexpr std::string_view kWriteFailed = "non-fatal turn write failed — continuing";
constexpr std::string_view kTurnSpan = "vesk_runtime.run_turn";

const Logger& phase_log() {
  static const Logger log("vesk_runtime");
  return log;
}
const Logger& runtime_log() {
  static const Logger log("vesk_runtime::runtime");
  return log;
}

// Whole milliseconds since `started` on the monotonic clock.
class PhaseClock {
 public:
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started_)
                                          .count());
  }

 private:
  // Starts when the clock object is built, so each phase declares its clock first.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The share of the depth counter a turn holds until it returns.
class DepthShare {
 public:
  // The value before the increment is kept, so an outermost call sees 0 and a call nested inside
  // it sees 1.
  explicit DepthShare(std::shared_ptr<std::atomic<std::uint32_t>> counter)
      : counter_(std::move(counter)), before_(counter_->fetch_add(1)) {}
  ~DepthShare() { counter_->fetch_sub(1); }
  // A copy would subtract a second time for a single increment.
  DepthShare(const DepthShare&) = delete;
  DepthShare& operator=(const DepthShare&) = delete;
  std::uint32_t before() const { return before_; }

 private:
  // Must stay declared ahead of before_, since members are initialized in declaration order and
  // before_ is read through this pointer. Shared ownership keeps the counter alive until the
  // destructor has run.
  std::shared_ptr<std::atomic<std::uint32_t>> counter_;
  std::uint32_t before_;
};

// The state of one turn, passed between phases as members. The runtime is held by reference and
// must outlive the turn; the input, warnings and result belong to the turn until finish hands the
// result over.
struct Turn {
  VeskRuntime& runtime;
  TurnInput input;
  std::vector<TurnWarning> warnings;
  TurnResult result;
  std::vector<std::string> tool_names;

  const std::string& agent_id() const { return runtime.config.agent_id; }

  // Reports a failure twice: in the log now and in the outcome later. When logged_error is given
  // it replaces text in the log line, so a prefix such as "emit_routing: " shows only in the
  // warning.
  void warn(TurnWritePhase phase, std::string text, std::string_view event = kWriteFailed,
            std::string_view logged_error = {}) {
    runtime_log().warn(event,
                       {{"phase", turn_write_phase_name(phase)},
                        {"error", logged_error.empty() ? std::string_view(text) : logged_error}});
    // The text is moved only now because the log line above may view it.
    warnings.push_back({std::move(text), phase});
  }

  // Moves the result out, so it must be the turn's last step. The warnings are passed in rather
  // than taken from the member, which lets a caller end the turn with none. The hook sees the same
  // outcome that is returned.
  TurnOutcome finish(std::vector<TurnWarning> kept) {
    TurnOutcome outcome{std::move(result), std::move(kept)};
    runtime.hooks->on_turn_complete(outcome);
    return outcome;
  }

  std::expected<void, VeskRuntimeError> validate();
  std::expected<void, VeskRuntimeError> persona_phase();
  std::expected<void, VeskRuntimeError> memory_context();
  vm::StoreResult<std::vector<vm::VeskMemoryNode>> relevant_facts(vm::GraphMemoryStore& store);
  void patch_dispatch();
  void record_episode();
  void link_and_route();
  void extraction_pass();
  void persist_state();
};

std::expected<void, VeskRuntimeError> Turn::validate() {
  auto report = runtime.cell.with_locked_store(
      [&](vm::GraphMemoryStore& store) { return validate_agent_graph(store, agent_id()); });
  // A check that could not run passes on its own error, while a check that ran and found the graph
  // invalid is turned into a graph_invalid error below.
  if (!report) return std::unexpected(report.error());
  if (!report->is_valid) {
    return std::unexpected(
        VeskRuntimeError::graph_invalid(vm::graph_validation_failure_text(*report)));
  }
  // Fired only for a valid graph, so a turn stopped by validation gives no start event.
  runtime.hooks->on_turn_start(agent_id(), report->node_count);
  return {};
}

// The enumeration's variant name: "user_configured" printed as "UserConfigured".
template <typename E>
std::string printed_name(E value) {
  // Stays empty when the value has no entry in the table, and the printed name is then empty too.
  std::string_view written;
  for (const auto& entry : vm::EnumNames<E>::entries) {
    if (entry.value == value) written = entry.written;
  }
  std::string out;
  bool upper = true;
  for (const char c : written) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a to z are raised, by plain arithmetic that does not depend on the locale; other
    // characters pass through as they are.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// "- name (strength 0.80, layer Base, source UserConfigured)", one line per persona node.
std::optional<std::string> persona_text(const std::vector<vm::VeskMemoryNode>& nodes) {
  std::string text;
  for (const auto& node : nodes) {
    const auto* persona = std::get_if<vm::PersonaNode>(&node.node_type);
    if (!persona) continue;
    // The break goes before each line but the first, so the text has no trailing newline.
    if (!text.empty()) text += '\n';
    text +=
        fmt::format("- {} (strength {:.2f}, layer {}, source {})", persona->trait_name,
                    persona->strength, printed_name(persona->layer), printed_name(persona->source));
  }
  // No persona nodes gives no text rather than an empty string, which the hook and the log then
  // see as no contribution.
  if (text.empty()) return std::nullopt;
  return text;
}

std::expected<void, VeskRuntimeError> Turn::persona_phase() {
  const PhaseClock clock;
  // Text restored at start-up or built by an earlier turn is reused until extraction_pass clears
  // it. When the query yields no persona nodes the cache stays unset, so the next turn asks the
  // store again.
  if (!runtime.cached_persona) {
    auto personas = runtime.cell.with_locked_store([&](vm::GraphMemoryStore& store) {
      return vm::AgentGraphQuery(agent_id(), store).query_personas();
    });
    if (!personas) return std::unexpected(VeskRuntimeError::store(personas.error()));
    runtime.cached_persona = persona_text(*personas);
  }
  // A copy, so clearing the cache later in the turn leaves this turn's contribution as it was.
  result.persona_contribution = runtime.cached_persona;
  runtime.hooks->on_persona_contribution(result.persona_contribution);
  phase_log().debug("persona_phase",
                    {{"duration_ms", clock.elapsed_ms()},
                     {"has_contribution", result.persona_contribution.has_value()}});
  return {};
}

// The facts best for the user's message, from the graph's index; a graph whose index holds a
// row that does not read ranks every fact as read in full (and fails as that read does).
vm::StoreResult<std::vector<vm::VeskMemoryNode>> Turn::relevant_facts(vm::GraphMemoryStore& store) {
  auto& index = agent_graph_index(store, agent_id());
  if (index.sync(store) && !index.any_unreadable()) {
    std::vector<vm::VeskMemoryNode> facts;
    for (const auto rowid : index.top_facts(input.user_message, kRelevantFacts)) {
      auto node = read_node_at_row(store, rowid);
      if (!node) return std::unexpected(node.error());
      // A row that yields no node is passed over without a replacement, so fewer than ten facts
      // can come back.
      if (*node) facts.push_back(std::move(**node));
    }
    return facts;
  }
  auto all = vm::AgentGraphQuery(agent_id(), store).query_semantics();
  if (!all) return std::unexpected(all.error());
  // The slower path loads the agent's semantic nodes and has them scored and cut to the same limit
  // in memory.
  return rank_semantics_by_topic(input.user_message, std::move(*all), kRelevantFacts);
}

std::expected<void, VeskRuntimeError> Turn::memory_context() {
  const PhaseClock clock;
  // The queries share one hold of the lock, so other users of the cell cannot change the store
  // between them and the context describes a single state.
  auto compiled = runtime.cell.with_locked_store(
      [&](vm::GraphMemoryStore& store) -> vm::StoreResult<MemoryContext> {
        MemoryContext context;
        vm::AgentGraphQuery query(agent_id(), store);
        auto recent = query.query_recent_episodes(kRecentEpisodes);
        if (!recent) return std::unexpected(recent.error());
        // Takes the store this lambda already holds and so runs under the same lock.
        auto facts = relevant_facts(store);
        if (!facts) return std::unexpected(facts.error());
        auto patches = query.query_active_procedurals();
        if (!patches) return std::unexpected(patches.error());
        // Results are moved into the context once the three reads have succeeded; a failure in one
        // returns its error and no partial context.
        context.recent_episodes = std::move(*recent);
        context.relevant_semantic = std::move(*facts);
        context.active_patches = std::move(*patches);
        // Comes from the extractor's state in the runtime, not from the store, and stays unset
        // while the axes are near neutral.
        context.persona_snapshot = persona_snapshot_if_drifted(runtime.extractor);
        context.compiled_at = std::chrono::system_clock::now();
        return context;
      });
  if (!compiled) return std::unexpected(VeskRuntimeError::store(compiled.error()));
  result.memory_context = std::move(*compiled);
  const auto& context = result.memory_context;
  runtime.hooks->on_memory_context(context);
  phase_log().debug("memory_context", {{"duration_ms", clock.elapsed_ms()},
                                       {"episode_count", context.recent_episodes.size()},
                                       {"semantic_count", context.relevant_semantic.size()},
                                       {"patch_count", context.active_patches.size()}});
  return {};
}

void Turn::patch_dispatch() {
  const PhaseClock clock;
  result.patch_dispatch_results =
      dispatch_patches(runtime, result.memory_context.active_patches, input.frame, warnings);
  for (const auto& patch : result.patch_dispatch_results) {
    phase_log().debug("patch_dispatch",
                      {{"label", patch.label},
                       {"dispatched", patch.dispatched},
                       {"fitness_before", static_cast<double>(patch.fitness_before)},
                       {"fitness_after", static_cast<double>(patch.fitness_after)}});
    // Skipped patches do not count towards the step limit checked in run_turn.
    if (patch.dispatched) ++result.steps_executed;
  }
  phase_log().debug("patch_dispatch_phase", {{"duration_ms", clock.elapsed_ms()}});
}

// The canonical tool names of the turn, ordered and without repeats; "turn" when there are none.
std::vector<std::string> turn_tool_names(const std::vector<std::string>& invoked) {
  std::set<std::string> names;
  for (const auto& tag : tagger::tag_tools(invoked)) {
    // Tags from other namespaces are dropped, so input that yields no tool tags falls back to the
    // same single name as empty input.
    if (tag.ns == tagger::TagNamespace::Tool) names.insert(tag.value);
  }
  if (names.empty()) return {std::string(kTurnTool)};
  return {names.begin(), names.end()};
}

void Turn::record_episode() {
  const PhaseClock clock;
  // Kept on the turn because the emit payload and the trajectory use the same names after this
  // phase.
  tool_names = turn_tool_names(input.tools_invoked);
  vm::EpisodicNode episode;
  episode.turn_id = velmiros::base::new_uuid_v4();
  episode.timestamp = velmiros::base::now_unix_seconds();
  // Both this field and tools_invoked receive the canonical names, not the raw strings of the
  // input.
  episode.tool_calls = tool_names;
  if (input.trace_event) episode.trace_event = velmiros::document::from_json(*input.trace_event);
  episode.user_message = input.user_message;
  episode.tools_invoked = tool_names;
  episode.vitals_gate = input.vitals_gate;
  episode.vitals_phase = input.vitals_phase;
  episode.vitals_trust = input.vitals_trust;
  vm::VeskMemoryNode node{.id = velmiros::base::new_uuid_v4(),
                          .memory_category = vm::MemoryCategory::Episodic,
                          .agent_id = agent_id(),
                          .node_type = std::move(episode)};
  auto written = runtime.cell.with_locked_store(
      [&](vm::GraphMemoryStore& store) { return store.write_new_node(node); });
  if (written) {
    // Assigned only after the write succeeds, so link_and_route can tell from the id whether there
    // is an episode to link.
    result.episode_id = node.id;
  } else {
    warn(TurnWritePhase::EpisodeWrite, written.error().text());
  }
  // Called whether or not the write succeeded; the id is what tells the hook which it was.
  runtime.hooks->on_episode_recorded(result.episode_id);
  phase_log().debug("episode_record",
                    {{"duration_ms", clock.elapsed_ms()},
                     {"episode_id", velmiros::base::to_string(result.episode_id)}});
}

void Turn::link_and_route() {
  // Without a stored episode the edges would have no source node, so linking and routing are both
  // skipped.
  if (result.episode_id.is_nil()) return;
  for (const auto& target : input.emit_targets) {
    auto linked = runtime.cell.with_locked_store([&](vm::GraphMemoryStore& store) {
      return store.insert_graph_edge_checked(result.episode_id, target, kEmitTo);
    });
    // A failed link costs one warning, and the remaining targets are still tried.
    if (!linked) warn(TurnWritePhase::EpisodeWrite, linked.error().text());
  }
  const nlohmann::json payload = {
      {"episode_id", velmiros::base::to_string(result.episode_id)},
      {"user_message", input.user_message},
      {"tools_invoked", tool_names},
      {"persona_contribution", result.persona_contribution
                                   ? nlohmann::json(*result.persona_contribution)
                                   : nlohmann::json(nullptr)},
      {"turn_count", runtime.turn_count + 1}};
  auto routed = runtime.cell.with_locked_store(
      [&](vm::GraphMemoryStore& store) -> std::expected<void, std::string> {
        // Targets are read back from the stored edges instead of taken from the input, so a target
        // whose link failed is not emitted to. The hook runs while the store is locked, so the
        // time its handler takes is added to the hold.
        auto targets =
            vm::AgentGraphQuery(agent_id(), store).walk_edges_from(result.episode_id, kEmitTo);
        if (!targets) return std::unexpected(targets.error().text());
        for (const auto& node : *targets) runtime.hooks->on_emit(node_routing_label(node), payload);
        return {};
      });
  if (!routed) {
    // The prefix tells a routing failure from a failed episode write, as both use the same phase.
    warn(TurnWritePhase::EpisodeWrite, "emit_routing: " + routed.error(), kWriteFailed,
         routed.error());
  }
}

void Turn::extraction_pass() {
  const PhaseClock clock;
  const auto interval = runtime.config.extraction_interval;
  // The counts are unsigned, so a last extraction ahead of the turn count, say 5 against 3, gives
  // 0 here instead of wrapping to a huge distance.
  const auto since = runtime.turn_count >= runtime.last_extraction_at_turn
                         ? runtime.turn_count - runtime.last_extraction_at_turn
                         : 0;
  // An interval of 0 turns the pass off. With an interval of 5 and the last pass at turn 5, turn 9
  // is 4 away and skipped, and turn 10 runs.
  if (interval == 0 || since < interval) {
    phase_log().debug("extraction_pass", {{"duration_ms", clock.elapsed_ms()},
                                          {"signals_ingested", std::uint64_t{0}},
                                          {"skipped", true}});
    return;
  }
  auto report = runtime.cell.with_locked_store([&](vm::GraphMemoryStore& store) {
    return persona_turn_evolution(runtime.extractor, store);
  });
  // The three errors are independent, so one pass can add up to three warnings, and the completion
  // line below is logged only when there are none.
  if (report.extract_error) warn(TurnWritePhase::ExtractionPass, *report.extract_error);
  if (report.pattern_error) warn(TurnWritePhase::PatternPersistence, *report.pattern_error);
  if (report.persona_error) warn(TurnWritePhase::PersonaEvolution, *report.persona_error);
  if (!report.extract_error && !report.pattern_error && !report.persona_error) {
    runtime_log().info("vesk-graph-extractor pass completed (scheduled)",
                       {{"agent_id", agent_id()},
                        {"signals_extracted", report.signals_extracted},
                        {"signals_applied", report.signals_applied},
                        {"semantic_nodes_updated", report.semantic_nodes_updated}});
  }
  runtime.hooks->on_extraction_report(report);
  // The pass may have changed the persona nodes, so the next turn's persona_phase must build the
  // text again. Until then persist_state stores no persona text.
  runtime.cached_persona.reset();
  phase_log().debug("extraction_pass", {{"duration_ms", clock.elapsed_ms()},
                                        {"signals_ingested", report.signals_extracted},
                                        {"skipped", false}});
  // Set even when the pass reported errors, so a failed pass waits a full interval before the next
  // attempt.
  runtime.last_extraction_at_turn = runtime.turn_count;
  // Moved last because the hook and the log lines above still read the report.
  result.extraction_report = std::move(report);
}

void Turn::persist_state() {
  // Must run after extraction_pass, which may change both the last extraction turn and the cached
  // persona.
  vm::RuntimeStateNode state{
      .agent_id = agent_id(),
      .turn_count = runtime.turn_count,
      .last_extraction_at_turn = runtime.last_extraction_at_turn,
      .persona_snapshot_json =
          runtime.cached_persona
              ? std::optional<std::string>(nlohmann::json(*runtime.cached_persona).dump())
              : std::nullopt,
      .updated_at = velmiros::base::now_unix_seconds()};
  auto written = runtime.cell.with_locked_store(
      [&](vm::GraphMemoryStore& store) { return write_runtime_state_node(store, state); });
  if (!written) {
    warn(TurnWritePhase::RuntimeStatePersist, written.error().text(),
         "failed to persist runtime state — cadence will reset on next restart");
  }
}

}  // namespace

// An error return means the turn was refused or stopped before patch dispatch. Once dispatch has
// begun the caller gets an outcome, whose status tells a full turn from one ended by the step
// limit.
std::expected<TurnOutcome, VeskRuntimeError> run_turn(VeskRuntime& runtime, TurnInput input) {
  // 1. The depth guard, held until the call returns.
  const DepthShare share(runtime.depth);
  // With a limit of 3, callers that find 0, 1 or 2 turns in progress go ahead and the one that
  // finds 3 is refused. The refused call's share is given back on return.
  if (share.before() >= runtime.config.max_delegation_depth) {
    return std::unexpected(VeskRuntimeError{.kind = VeskRuntimeError::Kind::DelegationDepthExceeded,
                                            .depth = share.before(),
                                            .max = runtime.config.max_delegation_depth});
  }
  // The input is moved in here, so later steps must read it from turn.input.
  Turn turn{runtime, std::move(input), {}, {}, {}};
  // 2. Graph memory off: nothing read or written.
  if (!runtime.config.graph_memory_enabled) {
    // The context is otherwise left as constructed, but still gets a time. This exit comes ahead
    // of the agent check, so a runtime without graph memory needs no agent id, and
    // on_turn_complete still fires.
    turn.result.memory_context.compiled_at = std::chrono::system_clock::now();
    turn.result.status = {TurnStatus::Kind::GraphMemoryDisabled};
    return turn.finish({});
  }
  // 3. The agent.
  if (runtime.config.agent_id.empty()) {
    return std::unexpected(
        VeskRuntimeError::other("RuntimeConfig.agent_id must be set for run_turn"));
  }
  // 4. The turn's span: the logging layer keeps no span context, so the span is the one INFO
  // line that opens it, naming the agent, the turn and the caller's depth the events after it
  // belong to.
  runtime_log().info(kTurnSpan, {{"agent_id", runtime.config.agent_id},
                                 {"turn", runtime.turn_count},
                                 {"depth", turn.input.depth}});
  // 5-7. Graph check, persona text and memory context: a failure ends the turn.
  if (auto checked = turn.validate(); !checked) return std::unexpected(checked.error());
  if (auto persona = turn.persona_phase(); !persona) return std::unexpected(persona.error());
  if (auto context = turn.memory_context(); !context) return std::unexpected(context.error());
  // 8-9. Patches, and the step limit that ends the turn before anything is recorded.
  turn.patch_dispatch();
  // With a limit of 3, the third dispatched patch ends the turn. Fitness already written stays in
  // the store, but the turn count does not advance and the outcome carries no warnings. A limit of
  // 0 ends a turn here even when no patch ran.
  if (turn.result.steps_executed >= runtime.config.max_steps) {
    turn.result.status = {TurnStatus::Kind::StepLimitExceeded, turn.result.steps_executed};
    return turn.finish({});
  }
  // 10-13. Episode, links, routing, trajectory.
  turn.record_episode();
  // Must follow record_episode, whose id it uses as the source of the edges.
  turn.link_and_route();
  // Runs even when the episode was not written, and a failure here is again a warning only.
  auto trajectory = runtime.cell.with_locked_store([&](vm::GraphMemoryStore& store) {
    return persist_turn_trajectory(store, runtime.config.agent_id, turn.result.episode_id,
                                   turn.tool_names, turn.result.patch_dispatch_results, turn.input);
  });
  if (!trajectory) {
    turn.warn(TurnWritePhase::EpisodeWrite, "trajectory_persist: " + trajectory.error().text(),
              "non-fatal trajectory persist failed — continuing", trajectory.error().text());
  }
  // 14-17. The count, the pass on its cadence, the export and the runtime state.
  runtime.turn_count += 1;
  turn.extraction_pass();
  auto exported = runtime.cell.with_locked_store([&](vm::GraphMemoryStore& store) {
    return export_graph_if_configured(store, runtime.config.agent_id);
  });
  // The export comes after the pass, so it works on the graph as the pass left it.
  if (!exported) turn.warn(TurnWritePhase::ExportRefresh, exported.error().text());
  turn.persist_state();
  // 18-19. Vitals and the outcome.
  auto& result = turn.result;
  result.vitals_gate = turn.input.vitals_gate;
  result.vitals_phase = turn.input.vitals_phase;
  result.vitals_trust = turn.input.vitals_trust;
  // The hook needs the three values together; a partial set is still copied into the result but
  // not announced.
  if (result.vitals_gate && result.vitals_phase && result.vitals_trust) {
    runtime.hooks->on_vitals(*result.vitals_gate, *result.vitals_phase, *result.vitals_trust);
  }
  result.status = {TurnStatus::Kind::Ok};
  // The result reference above must not be used after this call, because finish moves the result
  // out.
  return turn.finish(std::move(turn.warnings));
}

}  // namespace vesk::runtime
