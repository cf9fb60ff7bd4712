// The event bus: history, routing by target and per-agent channels.
#include "velmiros/kernel/events/event_bus.hpp"

#include <mutex>
#include <thread>

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {

namespace {

// Keeps a bounded history of events and passes each published one to live subscribers. publish
// records the event first and then picks channels by its target: the main channel, one agent's
// channel, or the main channel and those of the agents together. Subscribing to an agent creates
// its channel on demand, and unsubscribing removes and closes it. The history has its own lock,
// which is released before sending.
const base::Logger& logger() {
  static const base::Logger instance{std::string(kEventBusLogTarget)};
  return instance;
}

}  // namespace

// The bus must be owned by a shared_ptr, because publish_detached calls shared_from_this.
std::shared_ptr<EventBus> new_event_bus() {
  return std::shared_ptr<EventBus>(new EventBus());
}

EventBus::~EventBus() {
  main_channel_.close();
  agent_channels_.for_each([](const auto&, const auto& channel) { channel->close(); });
}

void EventBus::publish(Event published) {
  publish(std::make_shared<const Event>(std::move(published)));
}

void EventBus::publish(std::shared_ptr<const Event> kept) {
  // The level is tested first to spare the id formatting when debug logging is off.
  if (logger().enabled(base::LogLevel::debug)) {
    logger().debug("Publishing event", {{"event_id", base::to_string(kept->id)},
                                        {"source", base::to_string(kept->source)}});
  }
  std::shared_ptr<const Event> dropped;  // let go of after the lock
  {
    std::unique_lock lock(history_mutex_);
    // Evicting before the push keeps the history within its capacity.
    if (history_.size() >= kEventHistoryCapacity) {
      dropped = std::move(history_.front());
      history_.pop_front();
    }
    history_.push_back(kept);
  }
  // Sends never wait: a full channel overwrites its oldest event and its slow receivers lag. A
  // channel copies the event only when someone listens.
  const Event& event = *kept;
  std::visit(
      [&](const auto& target) {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, EventTarget::Agent>) {
          // An event for an agent without a channel stays in the history only, and one that is
          // delivered does not reach subscribe_all receivers.
          if (auto channel = agent_channels_.get(target.agent_id)) (*channel)->send(event);
        } else if constexpr (std::is_same_v<T, EventTarget::Broadcast>) {
          main_channel_.send(event);
          // A broadcast goes to both kinds of channel, so a caller subscribed to each receives it
          // twice.
          agent_channels_.for_each([&](const auto&, const auto& channel) { channel->send(event); });
        } else {
          // Pattern and System targets go to the main channel only; no pattern is matched here.
          main_channel_.send(event);
        }
      },
      event.target.value);
}

void EventBus::publish_detached(Event event) {
  // The captured shared_ptr keeps the bus alive until the publish ends. Threads are independent,
  // so two detached events may arrive in either order.
  std::thread([bus = shared_from_this(), event = std::move(event)]() mutable {
    bus->publish(std::move(event));
  }).detach();
}

EventReceiver EventBus::subscribe_all() {
  return main_channel_.subscribe();
}

EventReceiver EventBus::subscribe_agent(const base::Uuid& agent_id) {
  auto channel = agent_channels_.get_or_insert_with(
      agent_id, [] { return std::make_shared<EventChannel>(kEventChannelCapacity); });
  return channel->subscribe();
}

void EventBus::unsubscribe_agent(const base::Uuid& agent_id) {
  if (auto channel = agent_channels_.remove(agent_id)) (*channel)->close();
}

std::vector<Event> EventBus::recent_events(std::size_t limit) const {
  std::shared_lock lock(history_mutex_);
  std::vector<Event> out;
  out.reserve(std::min(limit, history_.size()));
  // Walks from the newest back: a limit of 2 over A, B, C gives C, B.
  for (auto it = history_.rbegin(); it != history_.rend() && out.size() < limit; ++it) {
    out.push_back(**it);
  }
  return out;
}

}  // namespace velmiros::kernel
