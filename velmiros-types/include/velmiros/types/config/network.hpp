// The `network` section: the peer network between installations, its listen addresses, first
// peers, local discovery, peer count and the shared secret of the handshake.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/record_codec.hpp"

namespace velmiros::types {

struct NetworkConfig {
  // The peer node listens on the first entry. A list given in the file replaces this one.
  std::vector<std::string> listen_addresses = {"/ip4/0.0.0.0/tcp/0"};
  std::vector<std::string> bootstrap_peers;
  bool mdns_enabled = true;
  std::uint32_t max_peers = 50;
  // The handshake secret itself; while empty the peer node refuses to start.
  // Never logged, and left out of reading errors.
  std::string shared_secret;

  bool operator==(const NetworkConfig&) const = default;
};
VELMIROS_RECORD(NetworkConfig, listen_addresses, bootstrap_peers, mdns_enabled, max_peers,
                shared_secret)
inline RecordRules velmiros_record_rules(const NetworkConfig*) {
  return {.secret_fields = {"shared_secret"}};
}
VELMIROS_RECORD_CODEC(NetworkConfig)

std::expected<NetworkConfig, ReadError> read_network_config(const Value& value);

}  // namespace velmiros::types
