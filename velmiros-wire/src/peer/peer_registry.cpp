// The table of remote nodes.
#include "velmiros/wire/peer/peer_registry.hpp"

#include <algorithm>
#include <mutex>

namespace velmiros::wire {

// Names peer states and keeps the table of remote nodes, one entry per node id. Changes take the
// mutex exclusively and listing takes it shared. A peer that disconnects stays in the table with a
// changed state; updates for an unknown node id do nothing.
std::string_view peer_state_name(PeerState state) {
  return state == PeerState::Connected ? "Connected" : "Disconnected";
}

void PeerRegistry::add_peer(PeerEntry entry) {
  std::unique_lock lock(mutex_);
  // Copied out first because the entry is moved in the next call. A node that connects again
  // replaces its old entry, agents included.
  std::string key = entry.node_id;
  peers_.insert_or_assign(std::move(key), std::move(entry));
}

void PeerRegistry::upsert_agent(std::string_view node_id, RemoteAgentInfo agent) {
  std::unique_lock lock(mutex_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return;
  auto& agents = it->second.agents;
  // Matching by id means that a repeated announcement updates the agent instead of listing it
  // twice.
  auto same = std::ranges::find_if(agents, [&](const auto& a) { return a.id == agent.id; });
  if (same != agents.end()) {
    *same = std::move(agent);
  } else {
    agents.push_back(std::move(agent));
  }
}

void PeerRegistry::remove_agent(std::string_view node_id, std::string_view agent_id) {
  std::unique_lock lock(mutex_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return;
  std::erase_if(it->second.agents, [&](const auto& a) { return a.id == agent_id; });
}

void PeerRegistry::mark_disconnected(std::string_view node_id) {
  std::unique_lock lock(mutex_);
  if (auto it = peers_.find(node_id); it != peers_.end())
    it->second.state = PeerState::Disconnected;
}

std::vector<PeerEntry> PeerRegistry::list_peers() const {
  std::shared_lock lock(mutex_);
  std::vector<PeerEntry> out;
  // Copies the entries, so callers can use the result after the lock is released.
  for (const auto& [id, entry] : peers_) out.push_back(entry);
  return out;
}

}  // namespace velmiros::wire
