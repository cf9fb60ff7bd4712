// What a peer installation reaches of this one: the local agents (for the handshake), the
// agents matching a discovery query, a peer's message delivered to a local agent as one full
// turn, and the kernel's uptime (for the answer to a ping). The network node holds the handle
// for as long as it runs; the handle holds the kernel.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/kernel/agents/agent_registry.hpp"

namespace velmiros::kernel {

class Kernel;

// One local agent as a peer sees it.
struct RemoteAgentInfo {
  std::string id;  // hyphenated lower-case UUID text
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> tools;  // the manifest's tool capabilities
  std::string state;               // "Created", "Running", "Suspended", ...
  friend bool operator==(const RemoteAgentInfo&, const RemoteAgentInfo&) = default;
};

class PeerHandle {
 public:
  virtual ~PeerHandle() = default;
  // Every registered agent, whatever its state.
  virtual std::vector<RemoteAgentInfo> local_agents() const = 0;
  // The reply text of the agent's turn, or the error's text. `agent` is an id in any UUID form,
  // else the exact name of an agent. The sender is accepted and not used.
  virtual std::expected<std::string, std::string> handle_agent_message(
      std::string_view agent, std::string message, std::optional<std::string> sender) = 0;
  // The agents whose name, description or one tag contains the query, ignoring case.
  virtual std::vector<RemoteAgentInfo> discover_agents(std::string_view query) const = 0;
  // Whole seconds since the kernel started, on the monotonic clock.
  virtual std::uint64_t uptime_secs() const = 0;
};

RemoteAgentInfo remote_agent_info(const AgentEntry& entry);
// `lower_query` is already lower-cased.
bool matches_discovery_query(const AgentEntry& entry, std::string_view lower_query);

std::shared_ptr<PeerHandle> make_kernel_peer_handle(std::shared_ptr<Kernel> kernel);

}  // namespace velmiros::kernel
