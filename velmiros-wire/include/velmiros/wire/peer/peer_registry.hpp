// What a node keeps of the other nodes it completed a handshake with, and the handle through
// which the peer layer reaches the local kernel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/wire/wire_message.hpp"

namespace velmiros::wire {

enum class PeerState { Connected, Disconnected };
std::string_view peer_state_name(PeerState state);  // "Connected", "Disconnected"

struct PeerEntry {
  std::string node_id;
  std::string node_name;
  std::vector<RemoteAgentInfo> agents;
  std::string address;  // "a.b.c.d:port", "[v6]:port"
  std::chrono::system_clock::time_point connected_at;
  std::uint32_t protocol_version = 1;
  PeerState state = PeerState::Connected;
};

class PeerRegistry {
 public:
  void add_peer(PeerEntry entry);
  void upsert_agent(std::string_view node_id, RemoteAgentInfo agent);
  void remove_agent(std::string_view node_id, std::string_view agent_id);
  void mark_disconnected(std::string_view node_id);
  std::vector<PeerEntry> list_peers() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, PeerEntry, std::less<>> peers_;
};

// Why the local kernel gave a peer's message no reply. NotFound: no shared agent has that name
// or id. Unavailable: the kernel has stopped. Failed: the agent's turn failed.
enum class PeerRequestErrorKind { NotFound, Unavailable, Failed };

struct PeerRequestError {
  PeerRequestErrorKind kind = PeerRequestErrorKind::Failed;
  std::string message;

  static PeerRequestError not_found(std::string message) {
    return {PeerRequestErrorKind::NotFound, std::move(message)};
  }
  static PeerRequestError unavailable(std::string message) {
    return {PeerRequestErrorKind::Unavailable, std::move(message)};
  }
  static PeerRequestError failed(std::string message) {
    return {PeerRequestErrorKind::Failed, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const PeerRequestError&) const = default;
};

// The local kernel as peers reach it.
class PeerHandle {
 public:
  virtual ~PeerHandle() = default;
  virtual std::vector<RemoteAgentInfo> local_agents() const = 0;
  // The reply text of the agent's turn, or why there is none.
  virtual std::expected<std::string, PeerRequestError> handle_agent_message(
      std::string_view agent, std::string message, std::optional<std::string> sender) = 0;
  virtual std::vector<RemoteAgentInfo> discover_agents(std::string_view query) const = 0;
  virtual std::uint64_t uptime_secs() const = 0;
};

}  // namespace velmiros::wire
