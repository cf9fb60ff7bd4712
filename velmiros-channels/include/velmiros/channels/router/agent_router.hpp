// The agent router: which agent answers a chat message. Bindings first (most specific rule
// first), then the sender's own selection, the channel's default and the global default.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/types/config/agent_binding.hpp"
#include "velmiros/types/config/broadcast.hpp"

namespace velmiros::channels {

// The weight of a rule: peer 8, guild 4, roles 2, account 2, channel 1.
int binding_specificity(const types::BindingMatchRule& rule);

class AgentRouter {
 public:
  std::optional<AgentId> resolve_agent(const ChannelType& channel, std::string_view user_id,
                                       const std::optional<std::string>& alt_id) const;
  std::optional<std::string> channel_default_name(std::string_view channel_key) const;
  bool has_broadcast_route(std::string_view peer) const;
  std::vector<std::pair<std::string, std::optional<AgentId>>> broadcast_targets(
      std::string_view peer) const;
  types::BroadcastStrategy broadcast_strategy() const;

  void load_bindings(std::vector<types::AgentBinding> bindings);
  void register_agent(std::string name, AgentId id);
  void set_channel_default(std::string channel_key, AgentId id, std::string agent_name);
  void update_channel_default(std::string channel_key, AgentId id);
  void set_user_selection(std::string user_id, AgentId id);
  void set_default_agent(AgentId id);
  void set_broadcast(types::BroadcastConfig config);

 private:
  base::ConcurrentMap<std::string, AgentId> user_selections_;
  base::ConcurrentMap<std::string, AgentId> channel_defaults_;
  base::ConcurrentMap<std::string, std::string> channel_default_names_;
  base::ConcurrentMap<std::string, AgentId> agent_ids_;
  mutable std::mutex bindings_mutex_;
  std::vector<types::AgentBinding> bindings_;
  mutable std::mutex broadcast_mutex_;
  types::BroadcastConfig broadcast_;
  mutable std::mutex default_mutex_;
  std::optional<AgentId> default_agent_;
};

}  // namespace velmiros::channels
