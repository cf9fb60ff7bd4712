// Admission of chat WebSocket upgrades and the per-connection session: the reading loop with
// its size, rate and idle limits, the agent-list watch, and the connection's turn worker,
// which runs chat turns in order while the loop goes on reading (so a stop or a ping sent
// during a turn is handled at once).
#include "velmiros/api/ws/ws_session.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/ws/ws_dispatch.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::ws");
  return instance;
}

using Clock = std::chrono::steady_clock;

// The per-address counts of open chat connections, for the whole process.
struct IpConnections {
  using Key = std::pair<bool, std::array<std::uint8_t, 16>>;
  std::mutex mutex;
  std::map<Key, std::uint32_t> counts;

  static Key key(const PeerAddress& a) { return {a.is_v6, a.bytes}; }
};

IpConnections& ip_connections() {
  static IpConnections table;
  return table;
}

// Chat turns (and compactions) of one connection, one after the other on a thread of their
// own. Frames that have not started when the connection ends are dropped: the client that
// sent them is gone.
class TurnWorker {
 public:
  TurnWorker(WsConnectionContext context, std::stop_token stop)
      : context_(std::move(context)), stop_(std::move(stop)) {}
  ~TurnWorker() { finish(); }

  void push(std::string frame) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(frame));
    if (!running_) {
      if (thread_.joinable()) thread_.join();  // the previous run has ended
      running_ = true;
      thread_ = std::thread([this] { run(); });
    }
  }

  // Drops what has not started and waits for the frame in hand.
  void finish() {
    std::thread running;
    {
      std::lock_guard lock(mutex_);
      queued_.clear();
      running.swap(thread_);
    }
    if (running.joinable()) running.join();
  }

 private:
  void run() {
    while (true) {
      std::string frame;
      {
        std::lock_guard lock(mutex_);
        if (queued_.empty()) {
          running_ = false;
          return;
        }
        frame = std::move(queued_.front());
        queued_.pop_front();
      }
      handle_ws_message(context_, frame, stop_);
    }
  }

  WsConnectionContext context_;
  std::stop_token stop_;
  std::mutex mutex_;
  std::deque<std::string> queued_;
  bool running_ = false;
  std::thread thread_;
};

// Each entry is read in place in the listing order: at every interval of every session, a copy
// of every entry with its manifest cost more than the list itself.
nlohmann::json agents_list(kernel::Kernel& kernel) {
  nlohmann::json agents = nlohmann::json::array();
  kernel.agents().registry().read_each_entry([&](const kernel::AgentEntry& entry) {
    agents.push_back({{"id", base::to_string(entry.id)},
                      {"model_name", entry.manifest.model.model},
                      {"model_provider", entry.manifest.model.provider},
                      {"name", entry.name},
                      {"state", agent_state_display(entry.state)}});
  });
  return agents;
}

// Sends the agent list at once and then whenever it changed, checking every interval.
void ws_agents_watch(std::shared_ptr<AppState> state, WsSender sender,
                     std::chrono::milliseconds interval, std::stop_token stop) {
  std::uint64_t stored = 0;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (auto core = state->kernel->core.lock()) {
      nlohmann::json agents = agents_list(*core);
      std::uint64_t fingerprint = 1469598103934665603ULL;  // FNV-1a over the entries' texts
      for (const auto& a : agents) {
        for (unsigned char byte : a.dump()) fingerprint = (fingerprint ^ byte) * 1099511628211ULL;
      }
      if (fingerprint != stored) {
        stored = fingerprint;
        if (!send_ws_json(sender, {{"type", "agents_updated"}, {"agents", std::move(agents)}})) {
          return;
        }
      }
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, interval, [] { return false; });
  }
}

}  // namespace

WsIpSlot::~WsIpSlot() {
  auto& table = ip_connections();
  std::lock_guard lock(table.mutex);
  auto it = table.counts.find(IpConnections::key(address_));
  if (it == table.counts.end()) return;
  if (--it->second == 0) table.counts.erase(it);
}

std::unique_ptr<WsIpSlot> ws_ip_slot_acquire(const PeerAddress& address) {
  auto& table = ip_connections();
  std::lock_guard lock(table.mutex);
  auto& count = table.counts[IpConnections::key(address)];
  if (count >= kMaxWsConnectionsPerIp) return nullptr;
  ++count;
  return std::make_unique<WsIpSlot>(address);
}

std::optional<std::uint32_t> ws_ip_connection_count(const PeerAddress& address) {
  auto& table = ip_connections();
  std::lock_guard lock(table.mutex);
  auto it = table.counts.find(IpConnections::key(address));
  if (it == table.counts.end()) return std::nullopt;
  return it->second;
}

void agent_ws_session(std::shared_ptr<WebSocketConnection> connection, std::stop_token stop,
                      std::shared_ptr<AppState> state, base::Uuid agent, std::string id_text,
                      const WsSessionTiming& timing) {
  logger().info("WebSocket connected", {{"agent_id", id_text}});
  WsConnectionContext context{make_ws_sender(connection), state, agent, make_ws_verbosity()};
  // Every send of this loop is best effort: one fails only on a connection that is closing,
  // which the next receive reports.
  (void)send_ws_json(context.sender, {{"type", "connected"}, {"agent_id", id_text}});

  std::jthread watch([state, sender = context.sender,
                      interval = timing.agents_watch_interval](std::stop_token watch_stop) {
    ws_agents_watch(state, sender, interval, watch_stop);
  });
  TurnWorker turns(context, stop);
  std::deque<Clock::time_point> window;
  Clock::time_point last_activity = Clock::now();

  while (true) {
    auto idle_for = Clock::now() - last_activity;
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(timing.idle_timeout - idle_for);
    if (remaining.count() < 0) remaining = std::chrono::milliseconds(0);
    auto incoming = connection->receive(remaining, stop);
    if (!incoming) {
      if (stop.stop_requested()) break;
      logger().info("WebSocket idle timeout (30 min)", {{"agent_id", id_text}});
      // The connection closes next whether or not the notice went out.
      (void)send_ws_error(context.sender, "Connection closed due to inactivity (30 min timeout)");
      break;
    }
    using Kind = WsIncoming::Kind;
    if (incoming->kind == Kind::text) {
      const auto now = Clock::now();
      last_activity = now;
      if (incoming->data.size() > kWsMaxTextBytes) {
        // A send fails only on a closing connection, whose next receive ends this loop.
        (void)send_ws_error(context.sender, "Message too large (max 64KB)");
        continue;
      }
      while (!window.empty() && now - window.front() >= timing.rate_window) window.pop_front();
      if (window.size() >= kWsRateLimit) {
        // As above: a failed send shows on the next receive.
        (void)send_ws_error(context.sender, "Rate limit exceeded. Max 10 messages per minute.");
        continue;
      }
      window.push_back(now);
      if (ws_frame_runs_long(incoming->data)) {
        turns.push(std::move(incoming->data));
      } else {
        handle_ws_message(context, incoming->data, stop);
      }
    } else if (incoming->kind == Kind::ping) {
      last_activity = Clock::now();  // the connection has answered it already
    } else if (incoming->kind == Kind::close) {
      logger().info("WebSocket closed by client", {{"agent_id", id_text}});
      break;
    } else if (incoming->kind == Kind::error) {
      logger().debug("WebSocket receive error", {{"error", incoming->data}});
      break;
    } else if (incoming->kind == Kind::end) {
      break;
    }
    // Binary and pong frames neither count nor keep the connection alive.
  }

  watch.request_stop();
  logger().info("WebSocket disconnected", {{"agent_id", id_text}});
  // A turn in hand runs to its end (its session is saved); its frames go nowhere.
  turns.finish();
}

Response get_api_agents_id_ws(const std::shared_ptr<AppState>& state, Request& request) {
  if (!request.websocket_upgrade)
    return Response::text(400, "Expected a WebSocket upgrade request");
  // The dashboard's page holds no key, only its session, which the browser sends with the
  // upgrade; a page of another site is refused by the Origin guard.
  if (!state->auth || !presents_credentials(*state->auth, request)) {
    logger().warn("WebSocket upgrade rejected: invalid auth");
    return Response{.status = 401};
  }
  const std::string id_text = request.path_params["id"];
  auto agent = base::parse_uuid_any_form(id_text);
  if (!agent) return Response{.status = 400};
  if (!request.peer) return Response{.status = 400};
  std::shared_ptr<WsIpSlot> slot = ws_ip_slot_acquire(*request.peer);
  if (!slot) {
    logger().warn("WebSocket rejected: too many connections from IP (max " +
                      std::to_string(kMaxWsConnectionsPerIp) + ")",
                  {{"ip", request.peer->ip_text()}});
    return Response{.status = 429};
  }
  auto core = state->kernel->core.lock();
  if (!core || !core->agents().registry().agent_entry_snapshot(*agent)) {
    return Response{.status = 404};  // the slot goes back with this frame
  }
  Response response{.status = 101};
  response.upgrade = [state, agent = *agent, id_text, slot](
                         std::shared_ptr<WebSocketConnection> connection, std::stop_token stop) {
    agent_ws_session(std::move(connection), std::move(stop), state, agent, id_text);
  };
  return response;
}

}  // namespace velmiros::api
