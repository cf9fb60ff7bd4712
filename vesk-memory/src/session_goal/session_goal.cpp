// The session-goal node and its progress counters.
#include "vesk/memory/session_goal.hpp"

#include <algorithm>
#include <limits>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

#include "velmiros/base/result.hpp"
#include "velmiros/base/time.hpp"

namespace vesk::memory {

namespace {

std::uint32_t saturating(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

SessionGoalProgress session_goal_percentages(SessionGoalProgress progress) {
  const std::uint32_t sum = saturating(std::uint64_t{saturating(6ull * progress.tool_calls_total)} +
                                       saturating(10ull * progress.assistant_turns));
  progress.effort_pct = static_cast<std::uint8_t>(std::min<std::uint32_t>(sum, 95));
  progress.outcome_pct =
      static_cast<std::uint8_t>(std::min<std::uint32_t>(saturating(85ull * sum) / 100, 92));
  progress.progress_pct = std::max(progress.effort_pct, progress.outcome_pct);
  return progress;
}

Uuid session_goal_node_id(std::string_view agent_id) {
  // 3a712c9f-5518-4e2b-b60d-91447c085e19
  constexpr boost::uuids::uuid kNamespace{{0x3a, 0x71, 0x2c, 0x9f, 0x55, 0x18, 0x4e, 0x2b, 0xb6,
                                           0x0d, 0x91, 0x44, 0x7c, 0x08, 0x5e, 0x19}};
  boost::uuids::name_generator_sha1 generate(kNamespace);
  const boost::uuids::uuid name = generate(agent_id.data(), agent_id.size());
  Uuid out;
  std::copy(name.begin(), name.end(), out.bytes.begin());
  return out;
}

SessionGoalProgress read_session_goal_progress(const std::optional<Value>& plugin_data) {
  if (!plugin_data || !plugin_data->is_table()) return {};
  const Value* stored = plugin_data->find(kSessionGoalProgressKey);
  if (!stored) return {};
  auto progress = read_graph_record<SessionGoalProgress>(*stored);
  return progress ? *progress : SessionGoalProgress{};
}

Value merge_session_goal_progress(const std::optional<Value>& plugin_data,
                                  const SessionGoalProgress& progress) {
  Value merged = plugin_data && plugin_data->is_table() ? *plugin_data : Value(Table{});
  Table& table = merged.as_table();
  std::erase_if(table, [](const auto& entry) { return entry.first == kSessionGoalProgressKey; });
  table.emplace_back(std::string(kSessionGoalProgressKey), write_graph_record(progress));
  return merged;
}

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

}  // namespace vesk::memory
