// A node of the peer network: it listens, serves each connection on a thread of its own (a
// bounded number at once), answers discovery, pings and agent messages through the peer
// handle, applies the other node's notifications to the registry, and opens connections to
// other nodes. Stopping it (or destroying it) ends every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "velmiros/wire/peer/handshake.hpp"

namespace velmiros::wire {

struct PeerConfig {
  std::string node_id;
  std::string node_name;
  std::string shared_secret;
  std::string listen_addr;  // "a.b.c.d:port" or "[v6]:port"
  // Connections served at once, both directions together; past it new ones are closed.
  std::uint32_t max_connections = 50;
};

// The listen address of the first `listen_addresses` entry (127.0.0.1:9090 when there is none
// or it names no socket address).
std::string listen_address_of(const std::vector<std::string>& listen_addresses);
inline constexpr std::string_view kFallbackListen = "127.0.0.1:9090";

class PeerNode : public std::enable_shared_from_this<PeerNode> {
 public:
  static std::expected<std::shared_ptr<PeerNode>, WireError> start(
      PeerConfig config, std::shared_ptr<PeerRegistry> registry,
      std::shared_ptr<PeerHandle> handle);
  ~PeerNode();

  // Opens a connection, completes the handshake, registers the peer and serves the connection
  // on a thread of its own.
  std::expected<void, WireError> connect_to_peer(const std::string& address);
  void stop();

  const PeerConfig& config() const { return config_; }
  const std::string& local_address() const { return local_address_; }
  const std::shared_ptr<PeerRegistry>& registry() const { return registry_; }

 private:
  PeerNode() = default;
  void accept_loop(std::stop_token stop);
  void serve_inbound(std::shared_ptr<PeerStream> stream, std::string remote, std::stop_token stop);
  void serve_outbound(std::shared_ptr<PeerStream> stream, HandshakeOutcome peer,
                      std::stop_token stop);
  std::expected<void, WireError> connection_loop(PeerStream& stream, const std::string& peer_id,
                                                 const std::string& key,
                                                 const std::stop_token& stop);
  // Starts `work` on a connection thread unless the limit is reached.
  bool launch(std::shared_ptr<PeerStream> stream,
              std::function<void(std::stop_token)> work);

  PeerConfig config_;
  LocalNode local_;
  std::shared_ptr<PeerRegistry> registry_;
  std::shared_ptr<PeerHandle> handle_;
  NonceTracker nonces_;
  int listen_fd_ = -1;
  std::string local_address_;
  std::jthread acceptor_;

  struct Connection {
    std::shared_ptr<PeerStream> stream;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex connections_mutex_;
  std::list<Connection> connections_;
  std::atomic<bool> stopped_{false};
};

}  // namespace velmiros::wire
