// The agent router's lookups and writers.
#include "velmiros/channels/router/agent_router.hpp"

#include <algorithm>

#include "velmiros/base/log/log.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::router");
  return log;
}

// A chat message carries only its channel name and the sender's id: a rule that names an
// account, a guild or roles never matches it.
bool rule_matches(const types::BindingMatchRule& rule, std::string_view channel,
                  std::string_view peer) {
  // An unset channel or peer_id places no condition, so a rule with no field set at all matches
  // every message.
  if (rule.channel && *rule.channel != channel) return false;
  if (rule.peer_id && *rule.peer_id != peer) return false;
  if (rule.account_id || rule.guild_id || !rule.roles.empty()) return false;
  return true;
}

}  // namespace

// Adds a weight for each field the rule sets; load_bindings sorts on the sum, highest first. A
// rule with peer and channel scores 8 + 1 = 9, one with guild and channel 4 + 1 = 5, and an empty
// rule 0. Roles and account weigh the same, so two rules that differ just in that respect tie.
int binding_specificity(const types::BindingMatchRule& rule) {
  int score = 0;
  if (rule.peer_id) score += 8;
  if (rule.guild_id) score += 4;
  if (!rule.roles.empty()) score += 2;
  if (rule.account_id) score += 2;
  if (rule.channel) score += 1;
  return score;
}

// Tries bindings, then the selection stored under alt_id, then the one under user_id, then the
// channel default, and returns the first hit. With none of them it returns default_agent_, which
// may be empty.
std::optional<AgentId> AgentRouter::resolve_agent(const ChannelType& channel,
                                                  std::string_view user_id,
                                                  const std::optional<std::string>& alt_id) const {
  std::string_view name = channel_kind_name(channel);
  {
    std::lock_guard lock(bindings_mutex_);
    // load_bindings left the list sorted, so the first match with a registered agent is the most
    // specific one.
    for (const auto& binding : bindings_) {
      if (!rule_matches(binding.match_rule, name, user_id)) continue;
      if (auto id = agent_ids_.get(binding.agent)) return id;
      // The agent name is looked up per message, so an unregistered one does not end the search:
      // the next, less specific binding is tried.
      logger().warn("Binding matched but agent not found in cache", {{"agent", binding.agent}});
    }
  }
  if (alt_id) {
    if (auto id = user_selections_.get(*alt_id)) return id;
  }
  if (auto id = user_selections_.get(std::string(user_id))) return id;
  // Keys given to set_channel_default and update_channel_default must have the form channel_key
  // produces, or this lookup misses them.
  if (auto id = channel_defaults_.get(channel_key(channel))) return id;
  std::lock_guard lock(default_mutex_);
  return default_agent_;
}

std::optional<std::string> AgentRouter::channel_default_name(std::string_view key) const {
  return channel_default_names_.get(std::string(key));
}

bool AgentRouter::has_broadcast_route(std::string_view peer) const {
  std::lock_guard lock(broadcast_mutex_);
  return broadcast_.routes.contains(std::string(peer));
}

// Keeps the order of the configured names. A name with no registered agent stays in the list with
// an empty id, and a peer without a route gives an empty list.
std::vector<std::pair<std::string, std::optional<AgentId>>> AgentRouter::broadcast_targets(
    std::string_view peer) const {
  std::lock_guard lock(broadcast_mutex_);
  std::vector<std::pair<std::string, std::optional<AgentId>>> out;
  auto it = broadcast_.routes.find(std::string(peer));
  if (it == broadcast_.routes.end()) return out;
  for (const auto& name : it->second) out.emplace_back(name, agent_ids_.get(name));
  return out;
}

types::BroadcastStrategy AgentRouter::broadcast_strategy() const {
  std::lock_guard lock(broadcast_mutex_);
  return broadcast_.strategy;
}

// Replaces the whole set. Sorting happens before the lock is taken, so lookups wait just for the
// move, and the stable sort keeps the caller's order among rules of equal score.
void AgentRouter::load_bindings(std::vector<types::AgentBinding> bindings) {
  std::ranges::stable_sort(bindings, [](const auto& a, const auto& b) {
    return binding_specificity(a.match_rule) > binding_specificity(b.match_rule);
  });
  std::lock_guard lock(bindings_mutex_);
  bindings_ = std::move(bindings);
}

void AgentRouter::register_agent(std::string name, AgentId id) {
  agent_ids_.insert_or_assign(std::move(name), id);
}

void AgentRouter::set_channel_default(std::string key, AgentId id, std::string agent_name) {
  // The key is copied here because the next line moves it away; swapping the two lines' arguments
  // would store an empty or unspecified key.
  channel_defaults_.insert_or_assign(key, id);
  channel_default_names_.insert_or_assign(std::move(key), std::move(agent_name));
}

// Changes the id alone; the name that channel_default_name returns stays as set_channel_default
// left it.
void AgentRouter::update_channel_default(std::string key, AgentId id) {
  channel_defaults_.insert_or_assign(std::move(key), id);
}

void AgentRouter::set_user_selection(std::string user_id, AgentId id) {
  user_selections_.insert_or_assign(std::move(user_id), id);
}

void AgentRouter::set_default_agent(AgentId id) {
  std::lock_guard lock(default_mutex_);
  default_agent_ = id;
}

void AgentRouter::set_broadcast(types::BroadcastConfig config) {
  std::lock_guard lock(broadcast_mutex_);
  broadcast_ = std::move(config);
}

}  // namespace velmiros::channels
