// The per-turn graph-memory block: reads the agent's graph under its writer's lock, builds the
// sections in a fixed order within the turn's budgets, writes back the references of the facts
// it showed, and adds the turn's figures to the process-wide counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/graph_memory/memory_block.hpp"
#include "vesk/memory/memory_node.hpp"

namespace vesk::memory {
class GraphMemoryStore;
}

namespace velmiros::runtime {

class AgentGraphMemoryWriter;

struct GraphMemoryContextCounters {
  std::atomic<std::uint64_t> injected_episodic_total{0};
  std::atomic<std::uint64_t> injected_semantic_total{0};
  std::atomic<std::uint64_t> injected_conflict_total{0};
  std::atomic<std::uint64_t> injected_procedural_total{0};
  std::atomic<std::uint64_t> injected_pattern_candidate_total{0};
  std::atomic<std::uint64_t> injected_failure_recall_total{0};
  std::atomic<std::uint64_t> injected_trajectory_recap_total{0};
  std::atomic<std::uint64_t> injected_suggested_next_total{0};
  std::atomic<std::uint64_t> injected_lines_total{0};
  std::atomic<std::uint64_t> provenance_lines_total{0};
  std::atomic<std::uint64_t> truncation_hits_total{0};
  std::atomic<std::uint64_t> skipped_low_quality_total{0};
};
GraphMemoryContextCounters& graph_memory_context_counters();

// The first 40 selection records of the last completed block, of any agent.
std::vector<nlohmann::json> latest_selection_debug();

// The read and write gate of graph memory for a turn: the experiment group, the rollout stage,
// then `enabled` and not `temporary_mode`. The read gate counts the turns it refuses.
bool graph_memory_prompt_allowed(const GraphMemoryControls& controls);

// The write gate's answer without counting: the rollout stage, then `enabled` and not
// `temporary_mode`.
bool graph_memory_write_gate(const GraphMemoryControls& controls);

class McpConnectionList;
// The repository-context freshness the memory block is given: none without an MCP server list,
// else the freshness of the agent's repository-context profile, which is always "unknown".
std::optional<vesk::memory::ContextFreshness> capability_hints_block(
    const std::shared_ptr<const McpConnectionList>& servers);

// The turn's block; empty when the gate refuses. Never fails: a read that fails leaves its
// section empty.
MemoryPromptContext build_graph_memory_context_block(AgentGraphMemoryWriter& writer,
                                                     const GraphMemoryControls& policy,
                                                     const std::optional<std::string>& user_message,
                                                     bool failure_learning);

// How many of the newest episodes recall's recent attempts are chosen from.
inline constexpr std::int64_t kRecentAttemptEpisodes = 100;

// The episodes recall's recent attempts show: of the newest ones since `since`, those related
// (`vesk::memory::related_episodes`) to the first conversation named among them or to the
// newest one's tags, newest first, with that conversation. Read under the store's lock.
// Without a conversation named since `since` the newest hundred are not read themselves;
// `read_all` reads them all the same (the answer is the same).
struct RecentAttemptEpisodes {
  std::optional<std::string> anchor_conversation;
  std::vector<std::shared_ptr<const vesk::memory::VeskMemoryNode>> episodes;
};
RecentAttemptEpisodes recent_attempt_episodes(vesk::memory::GraphMemoryStore& store,
                                              std::string_view agent_id, std::int64_t since,
                                              const GraphMemoryControls& policy,
                                              bool read_all = false);

// How many of the newest facts recall's known facts are chosen from.
inline constexpr std::size_t kKnownFactCandidates = 500;

// The facts recall's known facts show: of the newest ones since `since`, those at or above the
// policy's confidence floor, the first of each text, best first by their score at `now`, at
// most the policy's lines; and how many fell below the floor. Read under the store's lock. The
// newest are taken from the agent's graph index (brought up to date with the rows changed
// since its last use), and only the nodes shown are read; `read_store` reads all of them from
// the store instead (the answer is the same).
struct KnownFactPicks {
  struct Pick {
    float score = 0.0f;
    std::shared_ptr<const vesk::memory::VeskMemoryNode> node;
  };
  std::vector<Pick> picks;
  std::uint64_t skipped_low_quality = 0;
};
KnownFactPicks known_fact_picks(vesk::memory::GraphMemoryStore& store, std::string_view agent_id,
                                std::int64_t since, std::int64_t now,
                                const GraphMemoryControls& policy, bool read_store = false);

// The RecentAttempts section of those episodes, with its selection records.
void recent_attempts_from(const GraphMemoryControls& policy, std::int64_t now,
                          const RecentAttemptEpisodes& episodes, MemoryPromptContext& out);

// One RecentAttempts candidate of an episode node; none for another kind.
struct RecentAttemptCandidate {
  std::string line;
  std::int64_t timestamp = 0;
  float score = 0.0f;
  base::Uuid node_id;
};
std::optional<RecentAttemptCandidate> render_recent_attempt_line(
    const vesk::memory::VeskMemoryNode& node, std::int64_t now,
    const std::optional<std::string>& anchor_conversation, const GraphMemoryControls& policy);

// `VESK_MEMORY_TRAJECTORY_RECAP_MAX` (5, at most 20) and `..._MAX_OPS` (4, at most 12).
std::uint64_t trajectory_recap_max(const EnvLookup& env = process_env());
std::uint64_t trajectory_recap_max_ops(const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
