// The chat WebSocket of one agent, GET /api/agents/{id}/ws: its admission (credentials, agent
// id, at most five open chat connections per peer address, agent existence) and the session
// that serves the connection until the client leaves or stays silent for 30 minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/api/server/websocket.hpp"
#include "velmiros/base/uuid.hpp"

namespace velmiros::api {

inline constexpr std::uint32_t kMaxWsConnectionsPerIp = 5;
inline constexpr std::chrono::minutes kWsIdleTimeout{30};
inline constexpr std::size_t kWsMaxTextBytes = 65'536;
inline constexpr std::size_t kWsRateLimit = 10;
inline constexpr std::chrono::seconds kWsRateWindow{60};
inline constexpr std::chrono::seconds kAgentsWatchInterval{5};

// One held place among an address's open chat connections; given back when destroyed.
class WsIpSlot {
 public:
  explicit WsIpSlot(PeerAddress address) : address_(address) {}
  ~WsIpSlot();
  WsIpSlot(const WsIpSlot&) = delete;
  WsIpSlot& operator=(const WsIpSlot&) = delete;

 private:
  PeerAddress address_;
};

// Nothing when the address already holds five places.
std::unique_ptr<WsIpSlot> ws_ip_slot_acquire(const PeerAddress& address);
// The open chat connections of an address; nothing when it has no entry.
std::optional<std::uint32_t> ws_ip_connection_count(const PeerAddress& address);

// Timing of a session, shortened by tests.
struct WsSessionTiming {
  std::chrono::milliseconds idle_timeout = kWsIdleTimeout;
  std::chrono::milliseconds rate_window = kWsRateWindow;
  std::chrono::milliseconds agents_watch_interval = kAgentsWatchInterval;
};

// The jobs one connection's lane may hold, far more than the rate limit lets in.
inline constexpr std::size_t kWsLaneJobs = 64;
// How often the blocking session looks at its stop request while nothing arrives, and how
// long it waits at its end for a turn in hand.
inline constexpr std::chrono::milliseconds kWsReceivePoll{100};
inline constexpr std::chrono::minutes kWsTurnInHandWait{10};

// Serves one admitted connection until it ends, reading it on the calling thread (the
// session's work runs on two threads of the call); for connections that only know receive.
void agent_ws_session(std::shared_ptr<WebSocketConnection> connection, std::stop_token stop,
                      std::shared_ptr<AppState> state, base::Uuid agent, std::string id_text,
                      const WsSessionTiming& timing = {});

// Starts serving one admitted connection by events (the server's `upgrade_events`): its work
// runs as jobs of `jobs`, and `held` (the address's place) is kept until the session ends.
void start_agent_ws_session(std::shared_ptr<WebSocketConnection> connection,
                            std::shared_ptr<base::KeyedExecutor> jobs,
                            std::shared_ptr<AppState> state, base::Uuid agent, std::string id_text,
                            std::shared_ptr<void> held, const WsSessionTiming& timing = {});

Response get_api_agents_id_ws(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
