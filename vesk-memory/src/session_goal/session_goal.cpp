// The session-goal node and its progress counters.
#include "vesk/memory/session_goal.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

#include "velmiros/base/result.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace vesk::memory {

namespace {

// Values above the 32-bit maximum are held at that maximum instead of wrapping to a small number.
std::uint32_t saturating(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Derives the percentages from the two counters alone, overwriting what was there. Five tool calls
// and three turns give 30 + 30 = 60, so effort is 60, outcome is 85 * 60 / 100 = 51 and progress
// is 60. A sum of 200 hits both caps: effort 95, outcome 92, progress 95.
SessionGoalProgress session_goal_percentages(SessionGoalProgress progress) {
  // Each product is computed in 64 bits and clamped, then the sum is widened and clamped again, so
  // very large counters cannot wrap to a low percentage.
  const std::uint32_t sum = saturating(std::uint64_t{saturating(6ull * progress.tool_calls_total)} +
                                       saturating(10ull * progress.assistant_turns));
  progress.effort_pct = static_cast<std::uint8_t>(std::min<std::uint32_t>(sum, 95));
  progress.outcome_pct =
      static_cast<std::uint8_t>(std::min<std::uint32_t>(saturating(85ull * sum) / 100, 92));
  progress.progress_pct = std::max(progress.effort_pct, progress.outcome_pct);
  return progress;
}

// The id is a name-based hash of the agent id, so the same agent gets the same node on every run
// with no lookup, and each write lands on that one node. Changing the namespace bytes would cut
// agents off from the goals already stored.
Uuid session_goal_node_id(std::string_view agent_id) {
  // A turn's thread asks for the same agent's id on every turn (its recall reads the goal): the
  // last one made on this thread is kept with its agent, so the name is hashed once.
  thread_local std::optional<std::pair<std::string, Uuid>> last;
  // One entry per thread, so no lock is needed. A thread alternating between two agents hashes
  // each time but gets the same ids.
  if (last && last->first == agent_id) return last->second;
  // 3a712c9f-5518-4e2b-b60d-91447c085e19
  constexpr boost::uuids::uuid kNamespace{{0x3a, 0x71, 0x2c, 0x9f, 0x55, 0x18, 0x4e, 0x2b, 0xb6,
                                           0x0d, 0x91, 0x44, 0x7c, 0x08, 0x5e, 0x19}};
  boost::uuids::name_generator_sha1 generate(kNamespace);
  const boost::uuids::uuid name = generate(agent_id.data(), agent_id.size());
  Uuid out;
  std::copy(name.begin(), name.end(), out.bytes.begin());
  last.emplace(std::string(agent_id), out);
  return out;
}

// Absent data, data that is not a table, a missing key and an unreadable record all give default
// progress; callers get no error to handle.
SessionGoalProgress read_session_goal_progress(const std::optional<Value>& plugin_data) {
  if (!plugin_data || !plugin_data->is_table()) return {};
  const Value* stored = plugin_data->find(kSessionGoalProgressKey);
  if (!stored) return {};
  auto progress = read_graph_record<SessionGoalProgress>(*stored);
  return progress ? *progress : SessionGoalProgress{};
}

// Returns a copy with the progress entry replaced and the other entries kept. Data that is absent
// or not a table starts from an empty table.
Value merge_session_goal_progress(const std::optional<Value>& plugin_data,
                                  const SessionGoalProgress& progress) {
  Value merged = plugin_data && plugin_data->is_table() ? *plugin_data : Value(Table{});
  Table& table = merged.as_table();
  // The table is a list of pairs and emplace_back does not replace, so the old entry goes first to
  // keep the key single.
  std::erase_if(table, [](const auto& entry) { return entry.first == kSessionGoalProgressKey; });
  table.emplace_back(std::string(kSessionGoalProgressKey), write_graph_record(progress));
  return merged;
}

// Builds the whole node anew and writes it under node_id, so callers must pass the goal text even
// when only counters change. Earlier plugin data is carried over through the merge, which happens
// only when progress is given.
StoreResult<Uuid> update_session_goal_progress(GraphMemoryStore& store, std::string_view agent_id,
                                               const Uuid& node_id, std::string_view goal,
                                               const std::optional<SessionGoalProgress>& progress) {
  std::optional<Value> previous;
  if (auto node = store.read_node(node_id); node && *node) previous = (*node)->plugin_data;
  SemanticNode fact;
  fact.fact = std::string(goal);
  fact.confidence = 0.85f;
  fact.source_turn_id = node_id;
  fact.topic_cluster = "session_goal";
  // Set to the current time on each write, which is what touch_session_goal relies on.
  fact.last_referenced_at = static_cast<std::uint64_t>(velmiros::base::now_unix_seconds());
  fact.tags = {"session_goal"};
  VeskMemoryNode node;
  node.id = node_id;
  node.memory_category = MemoryCategory::Semantic;
  node.importance_score = 0.7f;
  node.agent_id = std::string(agent_id);
  node.node_type = std::move(fact);
  if (progress) node.plugin_data = merge_session_goal_progress(previous, *progress);
  VELMIROS_TRY_STATUS(store.write_node(node));
  return node_id;
}

// Trims each line, drops blank ones and joins the rest with single spaces: "  fix \n\n tests "
// becomes "fix tests".
std::string collapse_to_single_line(std::string_view text, std::size_t max) {
  std::string joined;
  while (true) {
    const auto end = text.find('\n');
    const auto piece = velmiros::text::trim_white_space(text.substr(0, end));
    if (!piece.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += piece;
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // The ellipsis comes on top of max: with a max of 4, "abcdef" becomes "abcd…". Cutting by UTF-8
  // prefix avoids splitting a character.
  if (velmiros::text::utf8_length(joined) <= max) return joined;
  return std::string(velmiros::text::utf8_prefix(joined, max)) + "…";
}

namespace {

// The goal node's fact, when the node is a goal.
std::optional<std::string> goal_text(const std::optional<VeskMemoryNode>& node) {
  // No node, a node of another kind and a blank fact all count as no goal. The fact itself is
  // returned untrimmed.
  if (!node) return std::nullopt;
  const auto* fact = std::get_if<SemanticNode>(&node->node_type);
  if (!fact || velmiros::text::trim_white_space(fact->fact).empty()) return std::nullopt;
  return fact->fact;
}

// Reads the node, adds to both counters, recomputes the percentages and writes it back. An agent
// without a goal gets an empty optional and nothing is written, so counting never creates a goal.
StoreResult<std::optional<SessionGoalProgress>> add_to_goal(GraphMemoryStore& store,
                                                            std::string_view agent_id,
                                                            std::uint32_t tool_calls,
                                                            std::uint32_t turns) {
  const auto id = session_goal_node_id(agent_id);
  auto node = store.read_node(id);
  if (!node) return std::unexpected(node.error());
  const auto goal = goal_text(*node);
  if (!goal) return std::optional<SessionGoalProgress>{};
  auto progress = read_session_goal_progress((*node)->plugin_data);
  // Added in 64 bits before clamping: 4294967290 plus 10 stays at 4294967295 instead of wrapping
  // to 4.
  progress.tool_calls_total = saturating(std::uint64_t{progress.tool_calls_total} + tool_calls);
  progress.assistant_turns = saturating(std::uint64_t{progress.assistant_turns} + turns);
  // Has to follow both additions, since the percentages come from the new totals.
  progress = session_goal_percentages(progress);
  auto written = update_session_goal_progress(store, agent_id, id, *goal, progress);
  if (!written) return std::unexpected(written.error());
  return std::optional<SessionGoalProgress>(progress);
}

}  // namespace

StoreResult<std::optional<std::string>> read_session_goal_node(GraphMemoryStore& store,
                                                               std::string_view agent_id) {
  const auto id = session_goal_node_id(agent_id);
  // Recall reads it every turn; it changes only when it is written.
  return store.session_goal_text(id, [&]() -> StoreResult<std::optional<std::string>> {
    auto node = store.read_node(id);
    if (!node) return std::unexpected(node.error());
    return goal_text(*node);
  });
}

// Replaces the goal text but keeps the counters, so progress carries over to a new goal. Blank
// text is stored as an empty fact, which goal_text then treats as no goal.
StoreResult<void> refresh_session_goal(GraphMemoryStore& store, std::string_view agent_id,
                                       std::string_view text) {
  const auto goal = collapse_to_single_line(text, 480);
  const auto id = session_goal_node_id(agent_id);
  SessionGoalProgress progress;
  // Without this read the default progress would be written over the stored counters.
  if (auto node = store.read_node(id); node && *node) {
    progress = read_session_goal_progress((*node)->plugin_data);
  }
  auto written = update_session_goal_progress(store, agent_id, id, goal, progress);
  if (!written) return std::unexpected(written.error());
  return {};
}

// Writes the same goal and progress again so that only the reference time moves on. Having no goal
// is a success with nothing written.
StoreResult<void> touch_session_goal(GraphMemoryStore& store, std::string_view agent_id) {
  const auto id = session_goal_node_id(agent_id);
  auto node = store.read_node(id);
  if (!node) return std::unexpected(node.error());
  const auto goal = goal_text(*node);
  if (!goal) return {};
  auto written = update_session_goal_progress(store, agent_id, id, *goal,
                                              read_session_goal_progress((*node)->plugin_data));
  if (!written) return std::unexpected(written.error());
  return {};
}

StoreResult<std::optional<SessionGoalProgress>> record_session_goal_tool_calls(
    GraphMemoryStore& store, std::string_view agent_id, std::uint32_t count) {
  // A count of zero changes nothing, so the current progress is read and no write is made.
  if (count == 0) return session_goal_for_agent(store, agent_id);
  return add_to_goal(store, agent_id, count, 0);
}

StoreResult<std::optional<SessionGoalProgress>> record_session_goal_assistant_turn(
    GraphMemoryStore& store, std::string_view agent_id) {
  return add_to_goal(store, agent_id, 0, 1);
}

StoreResult<std::optional<SessionGoalProgress>> session_goal_for_agent(GraphMemoryStore& store,
                                                                       std::string_view agent_id) {
  auto node = store.read_node(session_goal_node_id(agent_id));
  if (!node) return std::unexpected(node.error());
  if (!goal_text(*node)) return std::optional<SessionGoalProgress>{};
  // The percentages are recomputed from the stored counters, so they follow the current formula
  // even if the stored ones were made differently.
  return std::optional<SessionGoalProgress>(
      session_goal_percentages(read_session_goal_progress((*node)->plugin_data)));
}

// An unknown state comes back as the caller's own view, so the result must not outlive the text
// behind `wire`.
std::string_view mission_state_display(std::string_view wire) {
  if (wire == "awaiting_input") return "AwaitingInput";
  if (wire == "initializing") return "Initializing";
  if (wire == "running") return "Running";
  if (wire == "paused") return "Paused";
  if (wire == "orchestrator_turn") return "OrchestratorTurn";
  if (wire == "completed") return "Completed";
  if (wire == "cancelled") return "Cancelled";
  return wire;
}

StoreResult<std::vector<ActiveMissionSummary>> load_active_missions(GraphStore& store,
                                                                    std::string_view agent_id) {
  auto nodes = store.query_nodes_by_type(kind_tag(NodeKind::Mission));
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<ActiveMissionSummary> out;
  for (const auto& node : *nodes) {
    if (!node.agent_id.empty() && node.agent_id != agent_id) continue;
    const auto* mission = std::get_if<MissionPayload>(&node.node_type);
    if (!mission || !mission->object.is_table()) continue;
    // A missing or non-string field reads as empty, so a mission without a state fails the test
    // below and is left out.
    const auto text = [&](std::string_view key) -> std::string {
      const Value* v = mission->object.find(key);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    const auto state = text("state");
    // Lists the states that count as active; completed, cancelled and unknown ones are skipped. A
    // new active state has to be added here to show up.
    if (state != "awaiting_input" && state != "initializing" && state != "running" &&
        state != "paused" && state != "orchestrator_turn") {
      continue;
    }
    ActiveMissionSummary summary;
    summary.mission_id = text("mission_id");
    summary.state = state;
    summary.objective_preview = collapse_to_single_line(text("objective_md"), 160);
    if (const Value* milestones = mission->object.find("milestone_ids");
        milestones && milestones->is_array()) {
      summary.milestone_count = milestones->as_array().size();
    }
    out.push_back(std::move(summary));
  }
  // Sorting by mission id makes the order independent of the store's; missions with equal ids keep
  // the order in which they were read.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.mission_id < b.mission_id; });
  return out;
}

}  // namespace vesk::memory
