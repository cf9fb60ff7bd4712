// Agent hooks with counting handlers: an event without handlers, the first failing before-tool
// handler's veto, and other events that log failures and go on.
#include "velmiros/runtime/loop/agent_hooks.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

// Counts a call before it decides the result, so failing calls are counted too. The error is
// copied out and kept, which makes every call of a failing handler fail in the same way.
struct CountingHandler : HookHandler {
  std::optional<HookError> error;
  int calls = 0;
  explicit CountingHandler(std::optional<HookError> e = std::nullopt) : error(std::move(e)) {}
  std::expected<void, HookError> on_event(const HookContext&) override {
    ++calls;
    if (error) return std::unexpected(*error);
    return {};
  }
};

HookContext context(HookEvent event) {
  return HookContext{"helper", "id-1", event, {{"tool", "file_read"}}};
}

TEST(AgentHooks, AnEventWithoutHandlersSucceeds) {
  HookRegistry registry;
  EXPECT_TRUE(fire_hook(registry, context(HookEvent::AgentLoopEnd)));
}

// Handlers run in the order in which they were registered. The first error ends the event and is
// returned unchanged, so the second handler is never reached and its count stays 0.
TEST(AgentHooks, TheFirstFailingBeforeToolCallHandlerVetoes) {
  HookRegistry registry;
  auto first = std::make_shared<CountingHandler>(HookError::refused("not allowed"));
  auto second = std::make_shared<CountingHandler>();
  registry.register_handler(HookEvent::BeforeToolCall, first);
  registry.register_handler(HookEvent::BeforeToolCall, second);
  const auto outcome = fire_hook(registry, context(HookEvent::BeforeToolCall));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), HookError::refused("not allowed"));
  EXPECT_EQ(second->calls, 0);
}

TEST(AgentHooks, OtherEventsLogFailuresAndGoOn) {
  // The capture is set up before the hook fires, since the log record is the one trace that a
  // failure of this event leaves.
  base::LogCapture logs;
  HookRegistry registry;
  auto failing = std::make_shared<CountingHandler>(HookError::failed("disk full"));
  auto next = std::make_shared<CountingHandler>();
  registry.register_handler(HookEvent::AfterToolCall, failing);
  registry.register_handler(HookEvent::AfterToolCall, next);
  // This handler would refuse, but it belongs to another event. If handlers were not kept apart by
  // event, its refusal would show up as a second record.
  registry.register_handler(HookEvent::BeforeToolCall,
                            std::make_shared<CountingHandler>(HookError::refused("no")));
  EXPECT_TRUE(fire_hook(registry, context(HookEvent::AfterToolCall)));
  EXPECT_EQ(next->calls, 1);
  const auto records = logs.records();
  // One record for one failing handler: the handler after it succeeds and logs nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Hook handler returned error (non-blocking)");
  EXPECT_EQ(records[0].target, kHooksLogTarget);
  ASSERT_EQ(records[0].fields.size(), 3u);
  // The fields are read by position, in the order event, agent name, error text, so reordering
  // them in the log call breaks this test.
  EXPECT_EQ(std::get<std::string>(records[0].fields[0].value), "AfterToolCall");
  EXPECT_EQ(std::get<std::string>(records[0].fields[1].value), "helper");
  EXPECT_EQ(std::get<std::string>(records[0].fields[2].value), "disk full");
}

}  // namespace
}  // namespace velmiros::runtime
