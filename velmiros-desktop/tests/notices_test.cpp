// Kernel events as desktop notifications, and the tray's uptime text.
#include "velmiros/desktop/notices.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "velmiros/kernel/events/event_bus.hpp"

namespace velmiros::desktop {
namespace {

using E = types::SystemEvent;

// Wraps any SystemEvent body in a broadcast event with a default Uuid as its source, so the table
// rows only spell out the body.
template <class Body>
kernel::Event system_event(Body body) {
  return kernel::new_event(base::Uuid{}, kernel::EventTarget::broadcast(),
                           types::SystemEvent{std::move(body)});
}

TEST(KernelNotices, TableOfEvents) {
  // The ids are fixed because the expected texts below contain them in full. Dereferencing without
  // a check relies on these literals being valid.
  auto agent = *base::parse_uuid("6f1c2a34-1b2c-4d5e-8f90-123456789abc");
  auto request = *base::parse_uuid("0a1b2c3d-1b2c-4d5e-8f90-123456789abc");
  // Unlike system_event, this uses the agent as both source and target.
  auto lifecycle = [&](auto value) {
    return kernel::new_event(agent, kernel::EventTarget::agent(agent),
                             types::LifecycleEvent{value});
  };
  struct Case {
    kernel::Event event;
    std::optional<Notice> expected;
  };
  // An expected nullopt means the event raises no notification. Amounts are shown with four
  // decimals, so 1.5 becomes $1.5000. The digest job is silent when it completes with empty
  // output, yet its failure is still shown.
  const Case cases[] = {
      {lifecycle(types::LifecycleEvent::Spawned{agent, "helper"}),
       Notice{"Agent started", "helper is running (6f1c2a34-1b2c-4d5e-8f90-123456789abc)"}},
      {lifecycle(types::LifecycleEvent::Crashed{agent, "boom"}),
       Notice{"Agent Crashed", "Agent 6f1c2a34-1b2c-4d5e-8f90-123456789abc crashed: boom"}},
      {lifecycle(types::LifecycleEvent::Suspended{agent}), std::nullopt},
      {system_event(E::KernelStopping{}),
       Notice{"Kernel Stopping", "VelmirOS kernel is shutting down"}},
      {system_event(E::QuotaEnforced{agent, 1.5, 2}),
       Notice{"Quota Enforced",
              "Agent 6f1c2a34-1b2c-4d5e-8f90-123456789abc quota hit: $1.5000 / $2.0000"}},
      {system_event(E::CronJobCompleted{"j1", "nightly", agent, "done"}),
       Notice{"Scheduled job finished", "nightly: done"}},
      {system_event(E::CronJobCompleted{"j2", "velmiros-daily-budget-digest", agent, ""}),
       std::nullopt},
      {system_event(E::CronJobFailed{"j2", "velmiros-daily-budget-digest", agent, "x"}),
       Notice{"Scheduled job failed", "velmiros-daily-budget-digest: x"}},
      {system_event(E::ApprovalPending{request, agent, "shell_exec", "rm"}),
       Notice{"Approval needed",
              "shell_exec (6f1c2a34-1b2c-4d5e-8f90-123456789abc) \u2014 rm "
              "[id: 0a1b2c3d-1b2c-4d5e-8f90-123456789abc]"}},
      {system_event(E::WorkflowRunFinished{"w1", "w", "r1", true, "s"}),
       Notice{"Workflow finished", "w: s"}},
      {system_event(E::WorkflowRunFinished{"w1", "w", "r1", false, "s"}),
       Notice{"Workflow failed", "w: s"}},
      {system_event(E::KernelStarted{}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_event_notice(c.event), c.expected);
}

TEST(KernelNotices, CuratedCronJobs) {
  // The prefix counts with nothing after it, but its last dash is required: "test-vesk" fails.
  // Matching is case-sensitive, and a full job name must be exact, so one trailing space is enough
  // to miss.
  EXPECT_TRUE(is_curated_cron_job("test-vesk-"));
  EXPECT_TRUE(is_curated_cron_job("test-vesk-anything"));
  EXPECT_TRUE(is_curated_cron_job("velmiros-system-health-monitor"));
  EXPECT_FALSE(is_curated_cron_job("test-vesk"));
  EXPECT_FALSE(is_curated_cron_job("Test-vesk-x"));
  EXPECT_FALSE(is_curated_cron_job("velmiros-system-health-monitor "));
}

TEST(KernelNotices, ForwarderPostsAndStopsWhenTheBusCloses) {
  auto bus = kernel::new_event_bus();
  std::vector<Notice> posted;
  std::mutex mutex;
  // Declared after the bus, the list and the mutex it captures by reference, so the thread is
  // joined before they are destroyed, even on an early exit.
  std::jthread forwarder([&](std::stop_token stop) {
    forward_kernel_notifications(*bus, stop, [&](Notice n) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(n));
    });
  });
  // The subscription starts inside the thread; publish until it is seen.
  for (int i = 0; i < 200; ++i) {
    bus->publish(system_event(E::KernelStopping{}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken after the sleep and released at the end of each round, so the callback can get the
    // mutex in between.
    std::lock_guard lock(mutex);
    if (!posted.empty()) break;
  }
  bus.reset();       // the last owner: the bus closes its channels
  // The join comes before the lock below. Holding the mutex here could leave the callback waiting
  // for it and the join waiting for the callback.
  forwarder.join();  // ended by the closed bus, not by a stop request
  std::lock_guard lock(mutex);
  // This must stop the test on an empty list, since front() would then be undefined.
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.front().title, "Kernel Stopping");
}

TEST(TrayText, FormatUptime) {
  // Seconds are dropped from one hour on: 7380 is 2 * 3600 + 180, so "2h 3m". Hours do not roll
  // over into days, so 90000 gives "25h 0m".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},         {59, "59s"},     {60, "1m 0s"},   {65, "1m 5s"},
      {3599, "59m 59s"}, {3600, "1h 0m"}, {7380, "2h 3m"}, {90000, "25h 0m"}};
  for (auto [secs, text] : cases) EXPECT_EQ(format_uptime(secs), text) << secs;
}

}  // namespace
}  // namespace velmiros::desktop
