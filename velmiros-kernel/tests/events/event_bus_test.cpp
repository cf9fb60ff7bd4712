// The event bus: history bounds, routing by target, lagging subscribers and the JSON form.
#include "velmiros/kernel/events/event_bus.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace velmiros::kernel {
namespace {

using namespace std::chrono_literals;

const base::Uuid kAgent = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");

Event numbered(std::uint64_t n, EventTarget target = EventTarget::broadcast()) {
  return new_event(kAgent, std::move(target),
                   types::ToolResultPayload{.tool_id = "t", .execution_time_ms = n});
}

std::uint64_t number_of(const Event& event) {
  return std::get<types::ToolResultPayload>(event.payload).execution_time_ms;
}

TEST(EventBus, HistoryKeepsTheLastThousandNewestFirst) {
  auto bus = EventBus::create();
  for (std::uint64_t n = 1; n <= 1001; ++n) bus->publish(numbered(n));  // nobody subscribes
  auto all = bus->recent_events(5000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(number_of(all.front()), 1001u);
  EXPECT_EQ(number_of(all.back()), 2u);
  EXPECT_TRUE(bus->recent_events(0).empty());
  EXPECT_EQ(number_of(bus->recent_events(3).back()), 999u);
}

TEST(EventBus, RoutesByTarget) {
  auto bus = EventBus::create();
  auto main = bus->subscribe_all();
  auto own = bus->subscribe_agent(kAgent);
  auto other = *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");

  bus->publish(numbered(1, EventTarget::agent(kAgent)));
  bus->publish(numbered(2, EventTarget::agent(other)));  // no channel: history only
  bus->publish(numbered(3, EventTarget::broadcast()));
  bus->publish(numbered(4, {EventTarget::Pattern{"agents.*"}}));
  bus->publish(numbered(5, EventTarget::system()));

  std::vector<std::uint64_t> on_main, on_own;
  while (auto event = main.try_recv()) on_main.push_back(number_of(*event));
  while (auto event = own.try_recv()) on_own.push_back(number_of(*event));
  EXPECT_EQ(on_main, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(on_own, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(bus->recent_events(10).size(), 5u);

  auto late = bus->subscribe_all();
  EXPECT_EQ(late.try_recv().error().kind, base::WaitError::empty);

  bus->publish(numbered(6, EventTarget::agent(kAgent)));
  bus->unsubscribe_agent(kAgent);
  EXPECT_EQ(number_of(*own.recv(1s)), 6u);
  EXPECT_EQ(own.recv(1s).error().kind, base::WaitError::closed);
  bus->unsubscribe_agent(other);  // no channel: nothing happens
}

TEST(EventBus, FanOutReachesEverySubscriberAndALaggingOneIsToldWhatItMissed) {
  auto bus = EventBus::create();
  auto slow = bus->subscribe_all();
  auto fast_a = bus->subscribe_all();
  auto fast_b = bus->subscribe_all();
  std::vector<std::uint64_t> seen_a, seen_b;
  for (std::uint64_t n = 1; n <= 1030; ++n) {
    bus->publish(numbered(n));  // never waits, though `slow` reads nothing
    seen_a.push_back(number_of(*fast_a.try_recv()));
    seen_b.push_back(number_of(*fast_b.try_recv()));
  }
  EXPECT_EQ(seen_a.size(), 1030u);
  EXPECT_EQ(seen_a, seen_b);

  auto lagged = slow.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, base::WaitError::lagged);
  EXPECT_EQ(lagged.error().missed, 6u);
  EXPECT_EQ(number_of(*slow.try_recv()), 7u);  // and it carries on from the oldest kept

  std::weak_ptr<EventBus> weak = bus;
  bus->publish_detached(numbered(2000));
  EXPECT_EQ(number_of(*fast_a.recv(2s)), 2000u);
  bus.reset();
  EXPECT_EQ(fast_a.recv(2s).error().kind, base::WaitError::closed);  // once the bus is gone
  EXPECT_TRUE(weak.expired());
}

TEST(EventJson, WritesTheWireForm) {
  Event event = new_event(kAgent, EventTarget::broadcast(),
                          types::SystemEvent{types::SystemEvent::KernelStarted{}});
  event.id = *base::parse_uuid("11111111-2222-4333-8444-555555555555");
  event.timestamp = *base::parse_rfc3339("2026-01-02T03:04:05.120Z");
  EXPECT_EQ(event_json(event),
            "{\"id\":\"11111111-2222-4333-8444-555555555555\",\"source\":\"aaaaaaaa-0000-4000-"
            "8000-000000000001\",\"target\":{\"type\":\"Broadcast\"},\"payload\":{\"type\":"
            "\"System\",\"data\":{\"event\":\"KernelStarted\"}},\"timestamp\":\"2026-01-02T03:04:"
            "05.120Z\",\"correlation_id\":null,\"ttl\":null}");

  event.target = EventTarget::agent(kAgent);
  event.ttl = 1500us;
  event.payload = types::CustomPayload{};
  event.timestamp = *base::parse_rfc3339("2026-01-02T03:04:05.000001Z");
  auto json = nlohmann::json::parse(event_json(event));
  EXPECT_EQ(json["target"],
            (nlohmann::json{{"type", "Agent"}, {"value", base::to_string(kAgent)}}));
  EXPECT_EQ(json["ttl"], 1);
  EXPECT_EQ(json["payload"]["data"], nlohmann::json::array());
  EXPECT_EQ(json["timestamp"], "2026-01-02T03:04:05.000001Z");
}

}  // namespace
}  // namespace velmiros::kernel
