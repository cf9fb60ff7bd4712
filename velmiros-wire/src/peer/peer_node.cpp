// The node: listener, accept loop, connection threads and the connection loop.
#include "velmiros/wire/peer/peer_node.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/quoted.hpp"
#include "velmiros/wire/peer/peer_address.hpp"

namespace velmiros::wire {
namespace {

// Runs a peer node: it listens, accepts connections, performs handshakes and serves messages on
// one thread per connection. An inbound connection goes from accept_loop through launch to
// serve_inbound, which does the handshake on its own thread. An outbound one does the handshake on
// the caller's thread in connect_to_peer and is launched afterwards. Both end in connection_loop,
// which answers requests and applies notifications to the registry. The connection list is shared
// under connections_mutex_, and stop() ends the acceptor before it ends the connections.
constexpr std::string_view kLogTarget = "velmiros_wire::peer";
// Bounds how long the accept loop sits in poll before it looks at its stop token again.
constexpr std::chrono::milliseconds kAcceptSlice{200};
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kAcceptPause{1};
// Refused connections are told in one WARN with their count at most this often: a flood of
// connection attempts must not become a flood of log lines.
constexpr std::chrono::seconds kRefusalReportInterval{10};

// "203.0.113.5:4100" -> "203.0.113.5", "[::1]:4100" -> "::1".
std::string without_port(const std::string& address) {
  // Brackets are handled first because an IPv6 address has colons of its own. Text without a
  // closing bracket or without a colon is returned whole.
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

void log_at(base::LogLevel level, const std::string& message) {
  base::log(level, kLogTarget, message);
}

WireMessage response_to(const std::string& id, WireResponse r) {
  return {id, std::move(r)};
}

// Whether `stream` ends the way the other node closing between frames does.
constexpr auto kForever = std::chrono::steady_clock::time_point::max();

}  // namespace

std::string listen_address_of(const std::vector<std::string>& listen_addresses) {
  // Only the first configured address counts. If it can't be parsed, the fallback is used instead
  // of reporting an error.
  const std::string text = listen_addresses.empty()
                               ? std::string(kFallbackListen)
                               : address_text(listen_addresses.front(), "127.0.0.1");
  if (!parse_socket_address(text)) return std::string(kFallbackListen);
  return text;
}

std::expected<std::shared_ptr<PeerNode>, WireError> PeerNode::start(
    PeerConfig config, std::shared_ptr<PeerRegistry> registry, std::shared_ptr<PeerHandle> handle) {
  // Checked before a socket is opened: both handshake roles compute their proofs from this secret.
  if (config.shared_secret.empty()) {
    return std::unexpected(WireError::handshake(
        "KVN requires shared_secret. Set [network] shared_secret in config.toml"));
  }
  auto address = parse_socket_address(config.listen_addr);
  if (!address) return std::unexpected(WireError::io("invalid listen address"));
  // The listener is non-blocking so that accept4 returns at once if the pending connection has
  // vanished since poll reported it.
  const int fd =
      ::socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(WireError::io(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(WireError::io(std::strerror(error)));
  }
  // From here the node owns the descriptor. Each member that accept_loop uses is set before the
  // acceptor thread starts.
  std::shared_ptr<PeerNode> node(new PeerNode());
  node->config_ = std::move(config);
  node->local_ = {node->config_.node_id, node->config_.node_name, node->config_.shared_secret};
  node->registry_ = std::move(registry);
  node->handle_ = std::move(handle);
  node->listen_fd_ = fd;
  // Read back from the socket, not from the configuration: with port 0 configured, this shows the
  // port the system chose.
  node->local_address_ = socket_address_text(fd, false);
  log_at(base::LogLevel::info,
         "KVN: listening on " + node->local_address_ + " (node_id=" + node->config_.node_id + ")");
  // The acceptor holds the node weakly: the node's owner decides its life.
  node->acceptor_ =
      std::jthread([raw = node.get()](std::stop_token stop) { raw->accept_loop(stop); });
  return node;
}

PeerNode::~PeerNode() {
  stop();
}

void PeerNode::stop() {
  // The exchange lets only the first call do the work, so an explicit stop() followed by the
  // destructor is fine. The flag is set before the list is taken, so a launch that gets the lock
  // later sees it and adds nothing.
  if (stopped_.exchange(true)) return;
  acceptor_.request_stop();
  // The acceptor is joined before the listening descriptor is closed below, because its loop still
  // polls that descriptor.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> all;
  {
    std::lock_guard lock(connections_mutex_);
    // The list is moved out under the lock, and the joins below run without it. A connection
    // thread that needs the lock can then still finish.
    all.swap(connections_);
  }
  // All connections are told to end before the first join, so they wind down in parallel. The stop
  // request alone wouldn't wake a thread waiting on its socket; the shutdown does.
  for (auto& c : all) {
    c.thread.request_stop();
    c.stream->shutdown();
  }
  for (auto& c : all) {
    if (c.thread.joinable()) c.thread.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

bool PeerNode::launch(std::shared_ptr<PeerStream> stream, std::string address,
                      std::shared_ptr<std::atomic<bool>> authenticated,
                      std::function<void(std::stop_token)> work) {
  // Held to the end, so that the limits are checked and the new entry added as one step. Two
  // launches can't both take the last place.
  std::lock_guard lock(connections_mutex_);
  if (stopped_) return false;
  // Threads of ended connections are joined here, on the next start.
  for (auto it = connections_.begin(); it != connections_.end();) {
    // `done` is set as the thread's last action, so this join returns almost at once even though
    // the lock is held.
    if (it->done->load()) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  // An evicted connection stays listed until its thread ends, but it no longer counts towards
  // either limit.
  const auto handshaking = [](const Connection& c) {
    return !c.evicted && !c.authenticated->load();
  };
  // Only asks the connection to end. Its thread is joined by a later launch or by stop().
  const auto evict = [](Connection& c) {
    c.evicted = true;
    c.thread.request_stop();
    c.stream->shutdown();
  };
  // Outbound connections arrive here already authenticated and skip the per-address limit.
  if (!authenticated->load()) {
    // The list is in start order: the first match is the oldest.
    std::size_t mine = 0;
    Connection* oldest_mine = nullptr;
    for (auto& c : connections_) {
      if (!handshaking(c) || c.address != address) continue;
      if (++mine == 1) oldest_mine = &c;
    }
    // With a limit of 2 and two handshakes pending from one address, a third evicts the older and
    // takes its place. A configured 0 is treated as 1, which also ensures that oldest_mine is set
    // here.
    if (mine >= std::max<std::uint32_t>(1, config_.handshakes_per_address)) evict(*oldest_mine);
  }
  std::size_t live = 0;
  for (const auto& c : connections_) live += c.evicted ? 0 : 1;
  // Counted after the eviction above, so a place freed there is available now.
  if (live >= config_.max_connections) {
    // At the overall limit an authenticated newcomer is turned away, while an unauthenticated one
    // replaces the oldest pending handshake from any address. Connections that have completed the
    // handshake are not evicted, so if all live ones have, the newcomer is refused.
    if (authenticated->load()) return false;
    auto oldest = std::ranges::find_if(connections_, handshaking);
    if (oldest == connections_.end()) return false;
    evict(*oldest);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The record shares the stream with the work closure, so eviction and stop() can shut it down
  // while the thread is using it.
  Connection connection{stream, done, {}, std::move(address), std::move(authenticated)};
  // `done` is captured by value as a shared pointer because the record itself is moved into the
  // list while the thread may already be running.
  connection.thread = std::jthread([work = std::move(work), done](std::stop_token stop) {
    work(stop);
    done->store(true);
  });
  connections_.push_back(std::move(connection));
  return true;
}

void PeerNode::note_refusal(const std::string& remote) {
  ++refusals_unreported_;
  last_refused_ = remote;
  report_refusals(std::chrono::steady_clock::now());
}

void PeerNode::report_refusals(std::chrono::steady_clock::time_point now) {
  // Fifty refusals shortly after a report stay counted, and one line with the total follows when
  // the interval has passed.
  if (refusals_unreported_ == 0 || now - last_refusal_report_ < kRefusalReportInterval) return;
  log_at(base::LogLevel::warn, "KVN: refused " + std::to_string(refusals_unreported_) +
                                   " connection(s): too many connections (latest from " +
                                   last_refused_ + ")");
  refusals_unreported_ = 0;
  last_refusal_report_ = now;
}

void PeerNode::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    struct pollfd p {
      listen_fd_, POLLIN, 0
    };
    const int ready = ::poll(&p, 1, static_cast<int>(kAcceptSlice.count()));
    // The idle branch also reports, so refusals held back by the interval are logged even if no
    // further connection is refused.
    if (ready <= 0) {
      report_refusals(std::chrono::steady_clock::now());
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      log_at(base::LogLevel::error, std::string("KVN: accept error: ") + std::strerror(errno));
      // Some failures last, such as running out of descriptors. The connection then stays queued
      // and poll returns immediately, so without the pause the loop would spin and fill the log.
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    auto stream = std::make_shared<PeerStream>(fd);
    const std::string remote = stream->remote_address();
    log_at(base::LogLevel::debug, "KVN: accepted connection from " + remote);
    // Shared between the connection record and its thread: serve_inbound sets it after the
    // handshake, and launch reads it to decide what may be evicted.
    auto authenticated = std::make_shared<std::atomic<bool>>(false);
    if (!launch(stream, without_port(remote), authenticated,
                [this, stream, remote, authenticated](std::stop_token s) {
                  serve_inbound(stream, remote, authenticated, std::move(s));
                })) {
      stream->shutdown();
      note_refusal(remote);
    }
  }
}

void PeerNode::serve_inbound(std::shared_ptr<PeerStream> stream, std::string remote,
                             std::shared_ptr<std::atomic<bool>> authenticated,
                             std::stop_token stop) {
  // Runs on the connection's own thread, so a slow peer doesn't hold up the accept loop.
  auto peer = responder_handshake(*stream, remote, local_, nonces_, *handle_, stop,
                                  std::chrono::steady_clock::now() + config_.handshake_timeout);
  if (!peer) {
    log_at(base::LogLevel::debug,
           "KVN: inbound connection from " + remote + " ended: " + peer.error().display());
    stream->shutdown();
    return;
  }
  // Set before the connection loop starts; from here on launch no longer picks this connection for
  // eviction.
  authenticated->store(true);
  registry_->add_peer({peer->node_id, peer->node_name, peer->agents, remote,
                       std::chrono::system_clock::now(), peer->protocol_version,
                       PeerState::Connected});
  auto ended = connection_loop(*stream, peer->node_id, peer->connection_key, stop);
  if (!ended) {
    log_at(base::LogLevel::debug,
           "KVN: connection with " + peer->node_id + " ended: " + ended.error().display());
  }
  // Reached for normal endings and errors alike, so the registry entry stays but is shown as
  // disconnected.
  registry_->mark_disconnected(peer->node_id);
  stream->shutdown();
}

std::expected<void, WireError> PeerNode::connect_to_peer(const std::string& address) {
  log_at(base::LogLevel::info, "KVN: connecting to peer at " + address);
  auto opened = PeerStream::connect(address, kConnectTimeout);
  if (!opened) return std::unexpected(WireError::io(opened.error().text));
  std::shared_ptr<PeerStream> stream = std::move(*opened);
  std::stop_source during;  // the handshake runs on this thread; stop() ends it through shutdown
  auto peer = initiator_handshake(*stream, local_, nonces_, *handle_, during.get_token());
  if (!peer) return std::unexpected(peer.error());
  registry_->add_peer({peer->node_id, peer->node_name, peer->agents, address,
                       std::chrono::system_clock::now(), kProtocolVersion, PeerState::Connected});
  // Held by shared pointer so that the closure can be copied into std::function and the id is
  // still readable below if launch refuses.
  auto outcome = std::make_shared<HandshakeOutcome>(std::move(*peer));
  if (!launch(stream, without_port(address), std::make_shared<std::atomic<bool>>(true),
              [this, stream, outcome](std::stop_token s) {
                serve_outbound(stream, std::move(*outcome), std::move(s));
              })) {
    // Takes back the state registered above. The closure hasn't run when launch returns false, so
    // the outcome hasn't been moved from.
    registry_->mark_disconnected(outcome->node_id);
    return std::unexpected(WireError::io("too many connections"));
  }
  return {};
}

void PeerNode::serve_outbound(std::shared_ptr<PeerStream> stream, HandshakeOutcome peer,
                              std::stop_token stop) {
  auto ended = connection_loop(*stream, peer.node_id, peer.connection_key, stop);
  if (!ended) {
    log_at(base::LogLevel::debug,
           "KVN: connection to " + peer.node_id + " ended: " + ended.error().display());
  }
  registry_->mark_disconnected(peer.node_id);
  stream->shutdown();
}

std::expected<void, WireError> PeerNode::connection_loop(PeerStream& stream,
                                                         const std::string& peer_id,
                                                         const std::string& key,
                                                         const std::stop_token& stop) {
  while (true) {
    // There is no deadline: an idle connection stays open until a message, a close, an error or a
    // stop.
    auto message = read_authenticated_message(stream, key, kForever, stop);
    if (!message) {
      // The other node closing the connection is a normal end, so the callers log nothing for it.
      if (message.error().kind == WireErrorKind::ConnectionClosed) return {};
      return std::unexpected(message.error());
    }
    if (const auto* request = std::get_if<WireRequest>(&message->kind)) {
      // Requests are answered one at a time on this thread, so a slow agent message delays
      // whatever the peer sends next on this connection.
      WireResponse reply = std::visit(
          [&](const auto& r) -> WireResponse {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Discover>) {
              return DiscoverResult{handle_->discover_agents(r.query)};
            } else if constexpr (std::is_same_v<T, AgentMessage>) {
              auto answer = handle_->handle_agent_message(r.agent, r.message, r.sender);
              if (!answer) return ErrorResponse{500, answer.error().text()};
              return AgentResponse{std::move(*answer)};
            } else if constexpr (std::is_same_v<T, Ping>) {
              return Pong{handle_->uptime_secs()};
            } else {
              // Catches the remaining request types, including a second Handshake. The peer gets
              // an error but the connection stays open.
              return ErrorResponse{400, "Unexpected request in connection loop"};
            }
          },
          *request);
      if (auto sent =
              write_authenticated_message(stream, response_to(message->id, std::move(reply)), key);
          !sent) {
        return std::unexpected(sent.error());
      }
      continue;
    }
    if (std::get_if<WireResponse>(&message->kind)) {
      // This loop sends no requests of its own, so no response is expected. The peer-supplied id
      // is quoted before it goes into the log.
      log_at(base::LogLevel::warn, "KVN: unexpected response message from " + peer_id + ": " +
                                       text::debug_quoted(message->id));
      continue;
    }
    const auto& notification = std::get<WireNotification>(message->kind);
    if (const auto* spawned = std::get_if<AgentSpawned>(&notification)) {
      log_at(base::LogLevel::info, "KVN: peer " + peer_id + " spawned agent " +
                                       spawned->agent.name + " (" + spawned->agent.id + ")");
      registry_->upsert_agent(peer_id, spawned->agent);
    } else if (const auto* ended = std::get_if<AgentTerminated>(&notification)) {
      log_at(base::LogLevel::info, "KVN: peer " + peer_id + " terminated agent " + ended->agent_id);
      registry_->remove_agent(peer_id, ended->agent_id);
    } else {
      log_at(base::LogLevel::info, "KVN: peer " + peer_id + " is shutting down");
      // Only the state changes; the loop goes on reading until the stream ends.
      registry_->mark_disconnected(peer_id);
    }
  }
}

}  // namespace velmiros::wire
