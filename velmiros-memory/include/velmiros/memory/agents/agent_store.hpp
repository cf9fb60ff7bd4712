// The agent registry's table: one row per agent with its manifest (MessagePack), state,
// session and identity. The boot reads every row once, skipping and repairing old ones.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/types/agents/agent_identity.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/agents/agent_state.hpp"

namespace velmiros::memory {

// What the agents table keeps of a registry entry.
struct StoredAgent {
  base::Uuid id;
  std::string name;
  types::AgentManifest manifest;
  types::AgentState state = types::AgentState::Created;
  base::TimePoint created_at;
  base::TimePoint last_active;  // not stored; the load sets it to the time of loading
  base::Uuid session_id;
  types::AgentIdentity identity;
};

class AgentStore {
 public:
  explicit AgentStore(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // Inserts the agent or replaces everything but its creation time.
  MemoryResult<void> save_agent(const StoredAgent& agent) const;
  // Every loadable row, in table order. Rows that cannot be read, repeat a name (ignoring
  // letter case), have a bad id, manifest or state are skipped with a log line; manifests
  // written by an older build are rewritten in the current encoding.
  MemoryResult<std::vector<StoredAgent>> load_all_agents() const;
  // Succeeds whether or not the row existed; the agent's other rows stay.
  MemoryResult<void> remove_agent(const base::Uuid& agent_id) const;

 private:
  std::shared_ptr<ConnectionPool> pool_;
  // Set once the two columns the store adds to an older table are known to be in this
  // database's table: a save then skips reading the table's columns twice, which cost more
  // than the save's own statement.
  mutable std::atomic<bool> columns_present_{false};
};

}  // namespace velmiros::memory
