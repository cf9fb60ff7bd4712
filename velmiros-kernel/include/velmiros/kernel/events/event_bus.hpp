// The kernel's event bus: every published event lands in a history of the last 1000 and is
// delivered by its target to the main broadcast channel (capacity 1024) and to per-agent
// channels. Publishing never waits for a subscriber and never fails: a subscriber that falls
// more than the capacity behind is told how many events it missed and goes on.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "velmiros/base/concurrency/broadcast_channel.hpp"
#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/kernel/events/event.hpp"

namespace velmiros::kernel {

inline constexpr std::size_t kEventChannelCapacity = 1024;
inline constexpr std::size_t kEventHistoryCapacity = 1000;
inline constexpr std::string_view kEventBusLogTarget = "velmiros_kernel::event_bus";

using EventChannel = base::BroadcastChannel<Event>;
using EventReceiver = EventChannel::Receiver;

class EventBus;

// A bus with an empty history and no agent channels yet.
std::shared_ptr<EventBus> new_event_bus();

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  // Closes every channel: receivers get what is queued, then `closed`.
  ~EventBus();

  // Agent target: that agent's channel only (when it has one). Broadcast: the main channel and
  // every agent channel. Pattern and System: the main channel only.
  void publish(Event event);
  void publish(std::shared_ptr<const Event> kept);
  // Publishes from a background thread that holds the bus until it is done.
  void publish_detached(Event event);

  // Every event sent on the main channel from now on.
  EventReceiver subscribe_all();
  // The agent's own channel, made on first use.
  EventReceiver subscribe_agent(const base::Uuid& agent_id);
  // Closes the agent's channel: its receivers get what is queued, then `closed`.
  void unsubscribe_agent(const base::Uuid& agent_id);

  // The newest `limit` events of the history, newest first.
  std::vector<Event> recent_events(std::size_t limit) const;

 private:
  friend std::shared_ptr<EventBus> new_event_bus();
  EventBus() : main_channel_(kEventChannelCapacity) {}

  EventChannel main_channel_;
  base::ConcurrentMap<base::Uuid, std::shared_ptr<EventChannel>> agent_channels_;
  mutable std::shared_mutex history_mutex_;  // held only to append or to copy out
  // Each event is made once and shared from here; channels with receivers keep copies.
  std::deque<std::shared_ptr<const Event>> history_;
};

}  // namespace velmiros::kernel
