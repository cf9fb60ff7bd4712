// The event bus: history bounds, routing by target, lagging subscribers and the JSON form.
#include "velmiros/kernel/events/event_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace velmiros::kernel {
namespace {

using namespace std::chrono_literals;

// Serves both as the source of the numbered events and as the agent whose channel is subscribed
// to.
const base::Uuid kAgent = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");

// The number travels in execution_time_ms, so a test can tell events apart without looking at
// their ids. number_of reads it back and works only for this payload type, because std::get throws
// on another.
Event numbered(std::uint64_t n, EventTarget target = EventTarget::broadcast()) {
  return new_event(kAgent, std::move(target),
                   types::ToolResultPayload{.tool_id = "t", .execution_time_ms = n});
}

std::uint64_t number_of(const Event& event) {
  return std::get<types::ToolResultPayload>(event.payload).execution_time_ms;
}

TEST(EventBus, HistoryKeepsTheLastThousandNewestFirst) {
  auto bus = new_event_bus();
  // One event more than the history holds: number 1 is dropped and 2 becomes the oldest. Asking
  // for 5000 still returns 1000, and the last of the newest three is 1001 - 2 = 999.
  for (std::uint64_t n = 1; n <= 1001; ++n) bus->publish(numbered(n));  // nobody subscribes
  auto all = bus->recent_events(5000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(number_of(all.front()), 1001u);
  EXPECT_EQ(number_of(all.back()), 2u);
  EXPECT_TRUE(bus->recent_events(0).empty());
  EXPECT_EQ(number_of(bus->recent_events(3).back()), 999u);
}

TEST(EventBus, RoutesByTarget) {
  auto bus = new_event_bus();
  // Both subscriptions come before the first publish, because a channel does not replay earlier
  // events.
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
  // The main channel carries broadcast, pattern and system events but not those aimed at one
  // agent. The agent's channel carries its own events and broadcasts. The history keeps all five,
  // including the one for an agent without a channel.
  EXPECT_EQ(on_main, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(on_own, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(bus->recent_events(10).size(), 5u);

  // A new subscriber starts empty although the history already has five events.
  auto late = bus->subscribe_all();
  EXPECT_EQ(late.try_recv().error().kind, base::WaitError::empty);

  bus->publish(numbered(6, EventTarget::agent(kAgent)));
  // Unsubscribing closes the channel but does not discard what is queued: event 6 is still
  // delivered, and only then does the receiver report closed.
  bus->unsubscribe_agent(kAgent);
  EXPECT_EQ(number_of(*own.recv(1s)), 6u);
  EXPECT_EQ(own.recv(1s).error().kind, base::WaitError::closed);
  bus->unsubscribe_agent(other);  // no channel: nothing happens
}

TEST(EventBus, FanOutReachesEverySubscriberAndALaggingOneIsToldWhatItMissed) {
  auto bus = new_event_bus();
  auto slow = bus->subscribe_all();
  auto fast_a = bus->subscribe_all();
  auto fast_b = bus->subscribe_all();
  std::vector<std::uint64_t> seen_a, seen_b;
  for (std::uint64_t n = 1; n <= 1030; ++n) {
    bus->publish(numbered(n));  // never waits, though `slow` reads nothing
    // The fast receivers are emptied after each publish, so their backlog never exceeds one event.
    seen_a.push_back(number_of(*fast_a.try_recv()));
    seen_b.push_back(number_of(*fast_b.try_recv()));
  }
  EXPECT_EQ(seen_a.size(), 1030u);
  EXPECT_EQ(seen_a, seen_b);

  // The slow receiver's backlog is limited to 1024 events: 1030 - 1024 = 6 were overwritten. The
  // loss is reported once, as an error, and the next read returns number 7.
  auto lagged = slow.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, base::WaitError::lagged);
  EXPECT_EQ(lagged.error().missed, 6u);
  EXPECT_EQ(number_of(*slow.try_recv()), 7u);  // and it carries on from the oldest kept

  // A weak pointer watches the bus without keeping it alive, so the last check can show that
  // neither the receivers nor the detached publish still hold it.
  std::weak_ptr<EventBus> weak = bus;
  bus->publish_detached(numbered(2000));
  // A timed receive is used so that the test does not depend on the event having arrived by the
  // time publish_detached returns.
  EXPECT_EQ(number_of(*fast_a.recv(2s)), 2000u);
  bus.reset();
  EXPECT_EQ(fast_a.recv(2s).error().kind, base::WaitError::closed);  // once the bus is gone
  EXPECT_TRUE(weak.expired());
}

// The events a turn publishes (activity phases, graph writes and what follows them, the reply)
// and a few others, with a source of their own.
Event turn_event(std::size_t kind, std::uint64_t n, const base::Uuid& source) {
  using S = types::SystemEvent;
  // The number is worked into most payloads, so a swapped or damaged event would show up in the
  // JSON comparison.
  const std::string tag = std::to_string(n);
  auto system = [&](auto value) {
    return new_event(source, EventTarget::broadcast(), types::EventPayload{S{std::move(value)}});
  };
  // Seven kinds in rotation: 0 to 4 are broadcasts, 5 goes to the source agent alone and 6 to the
  // system target, so each run mixes events that reach different channels.
  switch (kind % 7) {
    case 0:
      return system(S::AgentActivity{"thinking", std::nullopt});
    case 1:
      return system(S::AgentActivity{"tool_use", "shell " + tag});
    case 2:
      return system(S::GraphMemoryWrite{
          source, "episode",
          types::GraphMemoryWriteProvenance{{"ep-" + tag, "node with a longer id " + tag},
                                            "episode", "turn", "a summary \"quoted\" " + tag,
                                            std::nullopt, std::nullopt}});
    case 3:
      return system(S::TrajectoryRecorded{source, "tr-" + tag, "ep-" + tag, std::nullopt});
    case 4:
      // A long text ending in a non-ASCII character checks that neither length nor encoding
      // changes the bytes.
      return system(
          S::AgentAssistantReply{source, "agent", std::string(300, 'r') + " \u00e9 " + tag});
    case 5:
      return new_event(source, EventTarget::agent(source),
                       types::CustomPayload{std::vector<std::uint8_t>(tag.begin(), tag.end())});
    default:
      return new_event(source, EventTarget::system(),
                       types::ToolResultPayload{.tool_id = "t" + tag, .execution_time_ms = n});
  }
}

// Publishers on several threads, first with nobody listening, then with a reader like the
// dashboard's (each event's JSON as it arrives), another main subscriber read at the end, one
// that comes in late and an agent's own channel: each sees its events whole, byte for byte as
// they were published, each publisher's in its order; the main channel's subscribers all in one.
TEST(EventBus, EverySubscriberSeesTheBytesPublishedInOrder) {
  auto bus = new_event_bus();
  std::mutex mutex;
  std::map<base::Uuid, std::string> published;  // event id: its JSON when it was made
  // The JSON is stored before the event is published, while this thread still owns it. The lock
  // guards only the map; publishing happens outside it, so the threads can really interleave.
  auto publish = [&](Event event) {
    {
      std::lock_guard lock(mutex);
      published[event.id] = event_json(event);
    }
    bus->publish(std::move(event));
  };
  // These 40 events precede every subscription, so they appear in the history only.
  for (std::uint64_t n = 0; n < 40; ++n) publish(turn_event(n, n, kAgent));
  auto json_of = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event_json(event));
    return out;
  };
  // Reads the map without the lock, so it may be called only while no publisher thread runs:
  // before they start or after they are joined. An unknown id yields an empty string, which fails
  // the comparison.
  auto as_published = [&](const std::string& text) {
    const auto id = nlohmann::json::parse(text)["id"].get<std::string>();
    return published[*base::parse_uuid(id)];
  };
  auto before = json_of(bus->recent_events(1000));
  ASSERT_EQ(before.size(), 40u);
  for (const auto& text : before) EXPECT_EQ(text, as_published(text));

  auto later = bus->subscribe_all();
  auto own = bus->subscribe_agent(kAgent);
  std::vector<std::string> dashboard;
  std::stop_source stop;
  // The subscription is made in the capture, on the main thread, so it is in place before any
  // publisher starts, however late the reader thread gets going.
  std::jthread reader([&, receiver = bus->subscribe_all()]() mutable {
    while (true) {
      // The timeout lets the loop notice the stop request. Stop is looked at only when a receive
      // brings nothing, so queued events are drained before the thread ends.
      auto next = receiver.recv(50ms);
      if (next) {
        dashboard.push_back(event_json(*next));
      } else if (stop.stop_requested()) {
        return;
      }
    }
  });
  const std::vector<base::Uuid> sources = {
      kAgent, *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002"),
      *base::parse_uuid("cccccccc-0000-4000-8000-000000000003")};
  // Declared outside the block so that the receiver outlives the publishers; it can only be filled
  // once they are running.
  std::optional<EventReceiver> late;
  {
    // Leaving the block joins these threads, so everything has been published before the reader is
    // told to stop.
    std::vector<std::jthread> publishers;
    for (std::size_t t = 0; t < sources.size(); ++t) {
      publishers.emplace_back([&, t] {
        // Adding t shifts the rotation, so the sources publish different kinds at the same step.
        for (std::uint64_t n = 0; n < 120; ++n) publish(turn_event(n + t, n, sources[t]));
      });
    }
    // Gives the publishers a head start. The checks hold wherever the late subscriber joins, even
    // before the first event or after the last.
    std::this_thread::sleep_for(1ms);
    late.emplace(bus->subscribe_all());
  }
  stop.request_stop();
  reader.join();

  std::vector<std::string> main, on_own, on_late;
  while (auto event = later.try_recv()) main.push_back(event_json(*event));
  while (auto event = own.try_recv()) on_own.push_back(event_json(*event));
  while (auto event = late->try_recv()) on_late.push_back(event_json(*event));
  // Both receivers subscribed before the threads started and at most 360 events reach them, fewer
  // than the backlog limit, so the sequences must match exactly.
  EXPECT_EQ(dashboard, main);
  auto history = json_of(bus->recent_events(1000));
  // The history comes newest first; reversing it gives publishing order, with the 40 early events
  // in front.
  std::ranges::reverse(history);
  ASSERT_EQ(history.size(), 40u + 3u * 120);
  std::vector<std::string> history_main, history_own;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto json = nlohmann::json::parse(history[i]);
    EXPECT_EQ(history[i], as_published(history[i]));
    // Skips the events that no channel could have received.
    if (i < 40) continue;
    const auto type = json["target"]["type"];
    if (type != "Agent") history_main.push_back(history[i]);
    // Rebuilds what the agent's channel should hold. The default covers targets that have no
    // value, such as the system one.
    if (type == "Broadcast" || json["target"].value("value", "") == base::to_string(kAgent)) {
      history_own.push_back(history[i]);
    }
  }
  // Publishes on different threads may cross between the history and a channel; each
  // publisher's own events keep their order everywhere.
  auto by_source = [](const std::vector<std::string>& texts) {
    // Grouping by source removes the interleaving between publishers but keeps the order within
    // each, which is the part that can be compared.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& text : texts) {
      out[nlohmann::json::parse(text)["source"].get<std::string>()].push_back(text);
    }
    return out;
  };
  EXPECT_EQ(by_source(main), by_source(history_main));
  EXPECT_EQ(by_source(on_own), by_source(history_own));
  // Has to hold before the next line, which steps back that many entries from the end of main. The
  // late subscriber must have seen exactly the tail of the main sequence.
  ASSERT_LE(on_late.size(), main.size());
  EXPECT_TRUE(std::equal(on_late.begin(), on_late.end(), main.end() - on_late.size()));
}

TEST(EventJson, WritesTheWireForm) {
  Event event = new_event(kAgent, EventTarget::broadcast(),
                          types::SystemEvent{types::SystemEvent::KernelStarted{}});
  // The id and time are set by hand because the whole text is compared, including key order and
  // the null fields.
  event.id = *base::parse_uuid("11111111-2222-4333-8444-555555555555");
  event.timestamp = *base::parse_rfc3339("2026-01-02T03:04:05.120Z");
  EXPECT_EQ(event_json(event),
            "{\"id\":\"11111111-2222-4333-8444-555555555555\",\"source\":\"aaaaaaaa-0000-4000-"
            "8000-000000000001\",\"target\":{\"type\":\"Broadcast\"},\"payload\":{\"type\":"
            "\"System\",\"data\":{\"event\":\"KernelStarted\"}},\"timestamp\":\"2026-01-02T03:04:"
            "05.120Z\",\"correlation_id\":null,\"ttl\":null}");

  event.target = EventTarget::agent(kAgent);
  // The lifetime is written in whole milliseconds, so 1500 microseconds come out as 1.
  event.ttl = 1500us;
  event.payload = types::CustomPayload{};
  // The fraction is printed with as many digits as it needs: three for .120 above, six here.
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
