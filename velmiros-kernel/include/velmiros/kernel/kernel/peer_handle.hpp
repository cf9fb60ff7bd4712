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
#include "velmiros/wire/peer/peer_registry.hpp"

namespace velmiros::kernel {

class Kernel;

using wire::PeerHandle;
using wire::RemoteAgentInfo;

RemoteAgentInfo remote_agent_info(const AgentEntry& entry);
// `lower_query` is already lower-cased.
bool matches_discovery_query(const AgentEntry& entry, std::string_view lower_query);

// The agents peers may reach: each entry an agent's name or id, "*" every agent; none by
// default. An agent not shared is not listed, not found and not messaged.
bool shared_with_peers(const AgentEntry& entry, const std::vector<std::string>& shared);

std::shared_ptr<PeerHandle> make_kernel_peer_handle(std::shared_ptr<Kernel> kernel,
                                                    std::vector<std::string> shared);

}  // namespace velmiros::kernel
