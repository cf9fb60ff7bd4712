// The agent-scoped read view of the memory graph that the agent-language runtime asks on every
// turn. It binds one agent to a store for a sequence of calls and keeps nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

class AgentGraphQuery {
 public:
  AgentGraphQuery(std::string agent_id, GraphMemoryStore& store)
      : agent_id_(std::move(agent_id)), store_(&store) {}

  const std::string& agent_id() const { return agent_id_; }

  // A node whose `agent_id` is absent, null or empty belongs to the empty agent id.
  StoreResult<std::vector<VeskMemoryNode>> query_personas();
  // Procedures not marked retired.
  StoreResult<std::vector<VeskMemoryNode>> query_active_procedurals();
  StoreResult<std::vector<VeskMemoryNode>> query_semantics();
  StoreResult<std::vector<VeskMemoryNode>> query_recent_episodes(std::int64_t limit);
  // The newest fact carrying the tag (exact, case-sensitive); the greater id between equals.
  StoreResult<std::optional<VeskMemoryNode>> latest_semantic_by_tag(std::string_view tag);
  // What latest_semantic_by_tag answers for each of `tags`, at its place, read together in one
  // pass over the agent's facts where that answers the same.
  std::vector<StoreResult<std::optional<VeskMemoryNode>>> latest_semantic_by_tags(
      const std::vector<std::string_view>& tags);
  // The targets of the node's outgoing edges of the label, whatever agent owns them.
  StoreResult<std::vector<VeskMemoryNode>> walk_edges_from(const Uuid& id, std::string_view label);

 private:
  std::string agent_id_;
  GraphMemoryStore* store_;
};

}  // namespace vesk::memory
