// Admission of chat WebSocket upgrades and the per-connection session, served by events: the
// size, rate and idle limits, the agent-list watch, and the connection's two lanes of work,
// the turns in order on one while the other answers what else arrives (so a stop or a ping
// sent during a turn is handled at once).
#include "velmiros/api/ws/ws_session.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/ws/ws_dispatch.hpp"
#include "velmiros/base/concurrency/alarm.hpp"
#include "velmiros/base/concurrency/keyed_executor.hpp"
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

constexpr unsigned kQuickChatJobThreads = 8;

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

// The fingerprint of an agent list: FNV-1a over the entries' texts.
std::uint64_t agents_fingerprint(const nlohmann::json& agents) {
  std::uint64_t fingerprint = 1469598103934665603ULL;
  for (const auto& a : agents) {
    for (unsigned char byte : a.dump()) fingerprint = (fingerprint ^ byte) * 1099511628211ULL;
  }
  return fingerprint;
}

// The quick lanes of every chat served by events: short jobs (sends, commands, the agent-list
// watch), so a few threads serve them all. Never destroyed: a job may still end as the
// process exits.
const std::shared_ptr<base::KeyedExecutor>& quick_chat_jobs() {
  static const auto* jobs = new std::shared_ptr<base::KeyedExecutor>(
      std::make_shared<base::KeyedExecutor>(kQuickChatJobThreads, kWsLaneJobs));
  return *jobs;
}

std::int64_t ticks(Clock::time_point at) {
  return at.time_since_epoch().count();
}
Clock::time_point from_ticks(std::int64_t count) {
  return Clock::time_point(Clock::duration(count));
}

// One chat connection, served by events: what the client sends is judged where it arrives
// (size, rate, activity), and the work it asks for runs as jobs in two lanes of the
// connection: the quick frames one after the other (pings, stops, commands, the agent-list
// watch), and the turns and compactions in order on a lane of their own, so that a stop or a
// ping sent during a turn is answered at once. One alarm at a time wakes the session for the
// next agent-list check or the idle limit, whichever comes first. No thread is held for it.
class ChatSession : public std::enable_shared_from_this<ChatSession> {
 public:
  ChatSession(std::shared_ptr<WebSocketConnection> connection, std::shared_ptr<AppState> state,
              base::Uuid agent, std::string id_text, const WsSessionTiming& timing,
              std::shared_ptr<base::KeyedExecutor> turn_jobs,
              std::shared_ptr<base::KeyedExecutor> quick_jobs, std::shared_ptr<void> held)
      : connection_(connection),
        context_{make_ws_sender(connection), std::move(state), agent, make_ws_verbosity()},
        id_text_(std::move(id_text)),
        timing_(timing),
        turn_jobs_(std::move(turn_jobs)),
        quick_jobs_(std::move(quick_jobs)),
        held_(std::move(held)) {}

  // Says "connected", sends the agent list and sets the first alarm, before any event.
  void start() {
    logger().info("WebSocket connected", {{"agent_id", id_text_}});
    file(quick_lane_, [](ChatSession& self) {
      // Every send of the session is best effort: one fails only on a connection that is
      // closing, whose end arrives as an event.
      (void)send_ws_json(self.context_.sender,
                         {{"type", "connected"}, {"agent_id", self.id_text_}});
      self.wake_up();
    });
  }

  // What the client sent, on the thread that read it: never blocks, never sends.
  void on_event(WsIncoming incoming) {
    if (ended_.load()) return;
    using Kind = WsIncoming::Kind;
    switch (incoming.kind) {
      case Kind::text:
        return on_text(std::move(incoming.data));
      case Kind::ping:
        last_activity_.store(ticks(Clock::now()));  // the connection has answered it already
        return;
      case Kind::close:
        logger().info("WebSocket closed by client", {{"agent_id", id_text_}});
        return end();
      case Kind::error:
        logger().debug("WebSocket receive error", {{"error", incoming.data}});
        return end();
      case Kind::end:
        return end();
      case Kind::binary:
      case Kind::pong:
        return;  // neither counts nor keeps the connection alive
    }
  }

  bool ended() const { return ended_.load(); }

  // Ends the session: the alarm is cancelled, frames that have not started are dropped (the
  // client that sent them is gone), a turn in hand runs to its end (its session is saved)
  // and its frames go nowhere, and the connection closes.
  void end() {
    if (ended_.exchange(true)) return;
    logger().info("WebSocket disconnected", {{"agent_id", id_text_}});
    std::unique_ptr<base::Alarm> alarm;
    {
      std::lock_guard lock(alarm_mutex_);
      alarm.swap(alarm_);
    }
    alarm.reset();
    held_.reset();  // the address's place goes back with the connection
    connection_->close();
  }

 private:
  void on_text(std::string frame) {
    const auto now = Clock::now();
    last_activity_.store(ticks(now));
    if (frame.size() > kWsMaxTextBytes) {
      return file(quick_lane_, [](ChatSession& self) {
        (void)send_ws_error(self.context_.sender, "Message too large (max 64KB)");
      });
    }
    while (!window_.empty() && now - window_.front() >= timing_.rate_window) window_.pop_front();
    if (window_.size() >= kWsRateLimit) {
      return file(quick_lane_, [](ChatSession& self) {
        (void)send_ws_error(self.context_.sender,
                            "Rate limit exceeded. Max 10 messages per minute.");
      });
    }
    window_.push_back(now);
    const bool long_frame = ws_frame_runs_long(frame);
    file(long_frame ? turn_lane_ : quick_lane_,
         [frame = std::move(frame)](ChatSession& self, std::stop_token stop) {
           handle_ws_message(self.context_, frame, stop);
         });
  }

  // Files work in one of the connection's lanes; it is dropped unrun when the session has
  // ended by the time its turn comes.
  template <typename Work>
  void file(const base::Uuid& lane, Work work) {
    auto job = [self = shared_from_this(), work = std::move(work)](std::stop_token stop) mutable {
      if (self->ended_.load()) return;
      if constexpr (std::is_invocable_v<Work&, ChatSession&, std::stop_token>) {
        work(*self, std::move(stop));
      } else {
        work(*self);
      }
    };
    auto& jobs = lane == turn_lane_ ? turn_jobs_ : quick_jobs_;
    if (!jobs->submit(lane, {std::move(job), {}})) {
      // A lane holds far more than the rate limit lets in; only a stopping server refuses.
      logger().debug("WebSocket frame dropped: the server is stopping", {{"agent_id", id_text_}});
    }
  }

  // On the quick lane: ends an idle connection, sends the agent list when it changed, and sets
  // the alarm for whichever of the two comes next.
  void wake_up() {
    const auto now = Clock::now();
    const auto idle_at = from_ticks(last_activity_.load()) + timing_.idle_timeout;
    if (now >= idle_at) {
      logger().info("WebSocket idle timeout (30 min)", {{"agent_id", id_text_}});
      // The connection closes next whether or not the notice went out.
      (void)send_ws_error(context_.sender, "Connection closed due to inactivity (30 min timeout)");
      return end();
    }
    if (now >= next_watch_) {
      next_watch_ = now + timing_.agents_watch_interval;
      if (auto core = context_.state->kernel->core.lock()) {
        // The registry counts every change that could alter the list (an agent added or
        // removed, renamed, its state or model changed): while the count stands still the list
        // is the one looked at last, and is not made again. A thousand chats each building
        // and hashing the whole list every few seconds, all about the same moment, held the
        // quick lanes and the heap long enough to delay every turn's reply. Read before the
        // list is made, so the list holds at least the changes counted.
        const std::uint64_t version = core->agents().registry().version();
        if (!agents_version_ || *agents_version_ != version) {
          agents_version_ = version;
          nlohmann::json agents = agents_list(*core);
          const std::uint64_t fingerprint = agents_fingerprint(agents);
          if (fingerprint != agents_fingerprint_) {
            agents_fingerprint_ = fingerprint;
            (void)send_ws_json(context_.sender,
                               {{"type", "agents_updated"}, {"agents", std::move(agents)}});
          }
        }
      }
    }
    const auto next = std::min(next_watch_, idle_at);
    // On the timer thread, which must not wait: the work goes to the quick lane. The alarm
    // holds no reference to the session, so the session never ends on the timer thread (its
    // end destroys the alarm, which would wait for itself).
    auto alarm = std::make_unique<base::Alarm>(
        next, [jobs = quick_jobs_, lane = quick_lane_, weak = weak_from_this()] {
          auto wake = [weak](std::stop_token) {
            if (auto self = weak.lock(); self && !self->ended_.load()) self->wake_up();
          };
          (void)jobs->submit(lane, {std::move(wake), {}});
        });
    std::unique_ptr<base::Alarm> previous;
    {
      std::lock_guard lock(alarm_mutex_);
      if (ended_.load()) return;
      previous = std::exchange(alarm_, std::move(alarm));
    }
  }

  std::shared_ptr<WebSocketConnection> connection_;
  WsConnectionContext context_;
  std::string id_text_;
  WsSessionTiming timing_;
  // The turns' lane runs on the server's job threads, the quick lane on threads of its own, so
  // that a stop or a ping never waits behind other chats' turns.
  std::shared_ptr<base::KeyedExecutor> turn_jobs_;
  std::shared_ptr<base::KeyedExecutor> quick_jobs_;
  std::shared_ptr<void> held_;  // the address's place among the open chat connections
  const base::Uuid quick_lane_ = base::new_uuid_v4();
  const base::Uuid turn_lane_ = base::new_uuid_v4();
  std::atomic<bool> ended_{false};
  std::atomic<std::int64_t> last_activity_{ticks(Clock::now())};
  std::deque<Clock::time_point> window_;  // on the reading thread only
  Clock::time_point next_watch_{};        // on the quick lane only
  std::uint64_t agents_fingerprint_ = 0;  // on the quick lane only
  // The registry's count of changes when the list was looked at last; on the quick lane only.
  std::optional<std::uint64_t> agents_version_;
  std::mutex alarm_mutex_;
  std::unique_ptr<base::Alarm> alarm_;
};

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
  // The session's two lanes, on threads of this call.
  auto jobs = std::make_shared<base::KeyedExecutor>(2, kWsLaneJobs);
  auto session = std::make_shared<ChatSession>(connection, std::move(state), agent,
                                               std::move(id_text), timing, jobs, jobs, nullptr);
  session->start();
  while (!session->ended()) {
    auto incoming = connection->receive(kWsReceivePoll, stop);
    if (incoming) {
      session->on_event(std::move(*incoming));
    } else if (stop.stop_requested()) {
      break;
    }
  }
  session->end();
  // A turn in hand runs to its end (its session is saved).
  (void)jobs->stop(kWsTurnInHandWait, kWsTurnInHandWait);
}

void start_agent_ws_session(std::shared_ptr<WebSocketConnection> connection,
                            std::shared_ptr<base::KeyedExecutor> jobs,
                            std::shared_ptr<AppState> state, base::Uuid agent, std::string id_text,
                            std::shared_ptr<void> held, const WsSessionTiming& timing) {
  auto session =
      std::make_shared<ChatSession>(connection, std::move(state), agent, std::move(id_text), timing,
                                    std::move(jobs), quick_chat_jobs(), std::move(held));
  session->start();
  connection->listen([session](WsIncoming incoming) { session->on_event(std::move(incoming)); });
}

Response get_api_agents_id_ws(const std::shared_ptr<AppState>& state, Request& request) {
  if (!request.websocket_upgrade)
    return Response::text(400, "Expected a WebSocket upgrade request");
  // A browser cannot put the page's session on a socket: the page brings a ticket, spent here.
  if (!state->auth || !opens_socket(*state->auth, request)) {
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
  response.upgrade_events = [state, agent = *agent, id_text, slot](
                                std::shared_ptr<WebSocketConnection> connection,
                                std::shared_ptr<base::KeyedExecutor> jobs) {
    start_agent_ws_session(std::move(connection), std::move(jobs), state, agent, id_text, slot);
  };
  return response;
}

}  // namespace velmiros::api
