// The kernel's start of the peer network: the node's identity and address from the
// configuration, the listener, and the bootstrap peers joined one after another.
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/kernel/peer_handle.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/wire/peer/peer_address.hpp"
#include "velmiros/wire/peer/peer_node.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

std::string node_name() {
  auto name = base::process_env().get("COMPUTERNAME");
  if (name && text::is_valid_utf8(*name)) return *name;
  return "marlquin-node";
}

}  // namespace

std::shared_ptr<wire::PeerNode> Kernel::peer_node() const {
  std::lock_guard lock(peer_mutex_);
  return peer_node_;
}

std::shared_ptr<wire::PeerRegistry> Kernel::peer_registry() const {
  std::lock_guard lock(peer_mutex_);
  return peer_registry_;
}

void Kernel::start_peer_node(std::stop_token stop) {
  const auto& network = config().network;
  wire::PeerConfig peer;
  peer.node_id = base::to_string(base::new_uuid_v4());
  peer.node_name = node_name();
  peer.shared_secret = network.shared_secret;
  peer.listen_addr = wire::listen_address_of(network.listen_addresses);
  peer.max_connections = network.max_peers;
  auto registry = std::make_shared<wire::PeerRegistry>();
  auto started =
      wire::PeerNode::start(std::move(peer), registry,
                            make_kernel_peer_handle(shared_from_this(), network.shared_agents));
  if (!started) {
    logger().warn("KVN: failed to start peer node", {{"error", started.error().display()}});
    return;
  }
  auto node = *started;
  logger().info("KVN peer node started",
                {{"node_id", node->config().node_id}, {"listen", node->local_address()}});
  {
    std::lock_guard lock(peer_mutex_);
    if (!peer_node_) {
      peer_node_ = node;
      peer_registry_ = registry;
    }
  }
  for (const auto& entry : network.bootstrap_peers) {
    if (stop.stop_requested()) break;
    const std::string address = wire::address_text(entry, "127.0.0.1");
    if (!wire::parse_socket_address(address)) {
      logger().warn("KVN: invalid bootstrap peer address", {{"addr", entry}});
      continue;
    }
    if (auto joined = node->connect_to_peer(address); !joined) {
      logger().warn("KVN: failed to connect to bootstrap peer",
                    {{"peer", address}, {"error", joined.error().display()}});
    } else {
      logger().info("KVN: connected to bootstrap peer", {{"peer", address}});
    }
  }
}

}  // namespace velmiros::kernel
