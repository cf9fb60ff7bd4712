// Node-level reads of recall and learning: the episodes of the newest thread of work, the
// procedural node that holds a tool sequence, and the snapshot of an agent's recent memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

// The agent's episodes (or nobody's) of the anchor conversation, newest first, then those
// sharing a tag with the anchor tags, up to `limit`; each episode once.
StoreResult<std::vector<EpisodicNode>> related_episodes(
    GraphStore& store, std::string_view agent_id, const std::optional<std::string>& conversation,
    const std::vector<std::string>& anchor_tags, std::size_t limit);

// Whether an episode since `since` names a conversation (a text that is not empty, as the
// conversation index reads it): only such an episode can give recall its anchor conversation.
// Read from that index alone; fails when the file has none.
StoreResult<bool> episode_names_conversation_since(GraphMemoryStore& store, std::int64_t since);

// Of the newest `recent` episodes since `since` (newest first, as `recent_episodes_since`
// reads them), those that are among the agent's (or nobody's) episodes sharing a tag with
// `tags`, newest first, up to `limit` (each turn id once), in the newest episodes' order:
// related_episodes with no conversation, without reading the newest episodes themselves. For
// a graph where no episode since `since` names a conversation; nodes shared with the store's
// parsed nodes.
StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>> recent_episodes_sharing_tags(
    GraphMemoryStore& store, std::string_view agent_id, std::int64_t since, std::int64_t recent,
    const std::vector<std::string>& tags, std::size_t limit);

// How far back the tool-sequence lookup looks, and how many procedural rows it reads.
inline constexpr std::int64_t kToolSequenceWindowSecs = 157'680'000;
inline constexpr std::int64_t kProceduralQueryLimit = 500;

// The newest procedural node of exactly this agent whose tool sequence equals the given one,
// names compared after trimming; none for an empty sequence (the store is not read then).
StoreResult<std::optional<VeskMemoryNode>> find_procedural_by_tool_sequence(
    GraphMemoryStore& store, std::string_view agent_id, const std::vector<std::string>& tools);

// The windows and sizes of a memory snapshot.
struct MemorySnapshotLimits {
  std::uint64_t episodic_window_secs = 1800;
  std::uint64_t episodic_max = 10;
  std::uint64_t semantic_top_n = 0;
  std::uint64_t procedural_top_n = 0;
  std::uint64_t persona_top_n = 0;
  std::uint64_t non_episodic_window_secs = 2'592'000;
};

// An agent's recent nodes of four kinds, newest first, with two values of the caller carried
// through unchanged.
template <class A, class B>
struct MemorySnapshot {
  std::string agent_id;
  std::vector<VeskMemoryNode> episodes;
  std::vector<VeskMemoryNode> semantic_facts;
  std::vector<VeskMemoryNode> procedures;
  std::vector<VeskMemoryNode> persona_traits;
  A first_carried;
  B second_carried;
};

// The nodes of one kind updated within the window, of this agent or of nobody, the first `max`
// of them; at most 500 rows are read.
StoreResult<std::vector<VeskMemoryNode>> recent_owned_nodes(GraphMemoryStore& store,
                                                            std::string_view kind,
                                                            std::string_view agent_id,
                                                            std::uint64_t window_secs,
                                                            std::uint64_t max);

// Episodes within the episodic window, semantic facts, procedures and persona traits within the
// other window; the error of the first query that fails.
template <class A, class B>
StoreResult<MemorySnapshot<A, B>> load_memory_snapshot(GraphMemoryStore& store,
                                                       std::string_view agent_id,
                                                       const MemorySnapshotLimits& limits,
                                                       A first_carried, B second_carried) {
  MemorySnapshot<A, B> snapshot{std::string(agent_id),    {}, {}, {}, {}, std::move(first_carried),
                                std::move(second_carried)};
  const struct {
    std::string_view kind;
    std::uint64_t window, max;
    std::vector<VeskMemoryNode>* into;
  } reads[] = {
      {"episode", limits.episodic_window_secs, limits.episodic_max, &snapshot.episodes},
      {"semantic", limits.non_episodic_window_secs, limits.semantic_top_n,
       &snapshot.semantic_facts},
      {"procedural", limits.non_episodic_window_secs, limits.procedural_top_n,
       &snapshot.procedures},
      {"persona", limits.non_episodic_window_secs, limits.persona_top_n, &snapshot.persona_traits},
  };
  for (const auto& read : reads) {
    auto nodes = recent_owned_nodes(store, read.kind, agent_id, read.window, read.max);
    if (!nodes) return std::unexpected(nodes.error());
    *read.into = std::move(*nodes);
  }
  return snapshot;
}

}  // namespace vesk::memory
