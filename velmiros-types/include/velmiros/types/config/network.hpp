// The `network` section: the peer network between installations, its listen addresses, first
// peers, local discovery, peer count and the shared secret of the handshake.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct NetworkConfig {
  // The peer node listens on the first entry. A list given in the file replaces this one. The
  // loopback interface unless the operator names another: peers of other machines are let in
  // on purpose only.
  std::vector<std::string> listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
  std::vector<std::string> bootstrap_peers;
  bool mdns_enabled = true;
  std::uint32_t max_peers = 50;
  // The handshake secret itself; while empty the peer node refuses to start.
  // Never logged, and left out of reading errors.
  std::string shared_secret;
  // The agents peers may list, find and message: names or ids, "*" for every agent; none when
  // empty.
  std::vector<std::string> shared_agents;

  bool operator==(const NetworkConfig&) const = default;
};
VELMIROS_RECORD(NetworkConfig, listen_addresses, bootstrap_peers, mdns_enabled, max_peers,
                shared_secret, shared_agents)
inline RecordRules velmiros_record_rules(const NetworkConfig*) {
  return {.secret_fields = {"shared_secret"}};
}
VELMIROS_RECORD_CODEC(NetworkConfig)

std::expected<NetworkConfig, ReadError> read_network_config(const Value& value);

}  // namespace velmiros::types
