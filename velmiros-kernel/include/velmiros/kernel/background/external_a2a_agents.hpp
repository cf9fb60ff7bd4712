// The agents of other systems that the agent-to-agent client discovered: (key, card) pairs in
// memory only, under one lock held only to copy or change the list. The start-up discovery
// replaces the whole list (keys are the configured names); the API's discovery adds or replaces
// entries keyed by their address.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/runtime/a2a/a2a_records.hpp"
#include "velmiros/types/config/a2a.hpp"

namespace velmiros::kernel {

using ExternalA2aAgent = std::pair<std::string, runtime::a2a::AgentCard>;

class ExternalA2aAgents {
 public:
  std::vector<ExternalA2aAgent> snapshot() const;
  void replace(std::vector<ExternalA2aAgent> agents);
  // Replaces the card of the entry with this key, or appends one.
  void upsert(std::string key, runtime::a2a::AgentCard card);

  // The card URL of the agent a name names: an entry whose key is that name (without regard to
  // letter case) first, else one whose card carries that name. A card cannot take the name an
  // operator gave another agent.
  std::optional<std::string> url_for(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<ExternalA2aAgent> agents_;
};

// Asks every configured agent for its card, one after the other, logging each outcome; the
// agents that answered, keyed by their configured names, in configuration order. The gate admits
// the hosts of `allowed_hosts` besides public ones.
std::vector<ExternalA2aAgent> discover_external_a2a_agents(
    const std::vector<types::ExternalAgent>& agents, const std::vector<std::string>& allowed_hosts,
    std::stop_token stop = {});

}  // namespace velmiros::kernel
