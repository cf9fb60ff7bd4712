// A node of the peer network: it listens, serves each connection on a thread of its own (a
// bounded number at once), answers discovery, pings and agent messages through the peer
// handle, applies the other node's notifications to the registry, and opens connections to
// other nodes. Stopping it (or destroying it) ends every connection.
#pragma once

#include <atomic>
#include <chrono>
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
  // Inbound connections still in their handshake that one address may hold; a new one past it
  // takes the place of that address's oldest, so silent connections cannot keep a peer out.
  std::uint32_t handshakes_per_address = 5;
  // The whole handshake of an inbound connection, from accept to the last frame.
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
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
  void serve_inbound(std::shared_ptr<PeerStream> stream, std::string remote,
                     std::shared_ptr<std::atomic<bool>> authenticated, std::stop_token stop);
  void serve_outbound(std::shared_ptr<PeerStream> stream, HandshakeOutcome peer,
                      std::stop_token stop);
  std::expected<void, WireError> connection_loop(PeerStream& stream, const std::string& peer_id,
                                                 const std::string& key,
                                                 const std::stop_token& stop);
  // Starts `work` on a connection thread unless the limit is reached. An inbound connection
  // (`authenticated` still false) may take the place of a handshaking one: the oldest of its
  // own address past that address's share, else the oldest of all when no place is left.
  bool launch(std::shared_ptr<PeerStream> stream, std::string address,
              std::shared_ptr<std::atomic<bool>> authenticated,
              std::function<void(std::stop_token)> work);
  void note_refusal(const std::string& remote);
  void report_refusals(std::chrono::steady_clock::time_point now);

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
    std::string address;  // the remote address without its port
    std::shared_ptr<std::atomic<bool>> authenticated;
    bool evicted = false;  // shut to make room; its thread is ending
  };
  std::mutex connections_mutex_;
  std::list<Connection> connections_;
  std::atomic<bool> stopped_{false};
  // Refusals since the last WARN about them (accept thread only).
  std::uint64_t refusals_unreported_ = 0;
  std::string last_refused_;
  std::chrono::steady_clock::time_point last_refusal_report_{};
};

}  // namespace velmiros::wire
